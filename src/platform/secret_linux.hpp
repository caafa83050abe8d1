#pragma once

#include <glib.h>

#include <string>

namespace pennark::platform {

// The user message for a failed keyring call: `action`, then whether the
// keyring was not there, refused or the prompt was cancelled, with GLib's detail.
std::string keyring_failure(const std::string& action, const GError* error);

}  // namespace pennark::platform
