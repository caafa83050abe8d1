/*
 * Makes reaching an update step do nothing, whatever its name.
 */
#include "updater/build.hpp"

namespace pennark::updater {

void at_update_step(std::string_view) {}

}  // namespace pennark::updater
