#include "updater/build.hpp"

namespace pennark::updater {

void at_update_step(std::string_view) {}

// Generous: the shelf reads the library before it reports itself shown.
std::chrono::milliseconds ui_ready_limit() { return std::chrono::seconds(15); }

}  // namespace pennark::updater
