#pragma once

#include <chrono>
#include <string_view>

namespace pennark::updater {

// Fixed by the build (src/updater/variant/): the release public key manifests
// must be signed with, the hook called at each step of a web update, which
// does nothing in a release build, and the start-up time limit, which test
// builds can shorten.
std::string_view update_public_key_pem();
void at_update_step(std::string_view step);
// How long an installed UI may take to show the shelf (StartWatch).
std::chrono::milliseconds ui_ready_limit();

}  // namespace pennark::updater
