#pragma once

#include <functional>
#include <string>

#include <webkit2/webkit2.h>

#include "shell/shell.hpp"

namespace pennark::shell::gtk {

// Event sent to the page when one of its downloads has reached the disk or
// not: {name, ok, path} or {name, ok: false, error}; `name` is the name the
// page suggested.
inline constexpr const char* kDownloadDoneEvent = "download:done";

// Saves every download of the context's web views. With `ask`, a save dialog
// opens in the user's Downloads folder with the suggested name; without it
// (automation) the file goes straight into that folder under a name that is
// free, so nothing is overwritten. Every outcome is reported to the page and
// failures are logged.
// `emit` sends one event to the page; it is called on the UI thread.
using EmitEvent = std::function<void(const std::string& name, const Json& payload)>;
void watch_downloads(WebKitWebContext* context, EmitEvent emit, bool ask);

// Whether a navigation is the page handing over its own bytes for saving: an
// object URL made by the app's origin ("blob:pennark://localhost/…").
bool is_page_download(const char* uri, const std::string& app_origin);

}  // namespace pennark::shell::gtk
