#pragma once

#include <string_view>

namespace pennark::updater {

// Fixed by the build (src/updater/variant/): the release public key manifests
// must be signed with, and the hook called at each step of a web update,
// which does nothing in a release build.
std::string_view update_public_key_pem();
void at_update_step(std::string_view step);

}  // namespace pennark::updater
