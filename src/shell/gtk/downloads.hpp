#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

namespace pennark::shell::gtk {

// Event sent to the page when one of its downloads has reached the disk or
// not: {name, ok, path} or {name, ok: false, error}; `name` is the name the
// page suggested.
inline constexpr const char* kDownloadDoneEvent = "download:done";

// How one download ended, as the payload of kDownloadDoneEvent; called on
// the UI thread. The caller sends it to the page.
using DownloadReport = std::function<void(const nlohmann::ordered_json& outcome)>;

// Saves every download of the context's web views. With `ask`, a save dialog
// opens in the user's Downloads folder with the suggested name; without it
// (automation) the file goes straight into that folder under a name that is
// free, so nothing is overwritten. Every outcome goes to `report`; failures
// are also logged.
void watch_downloads(WebKitWebContext* context, bool ask, DownloadReport report);

// Whether a navigation is the page handing over its own bytes for saving: an
// object URL made by the app's origin ("blob:pennark://localhost/…").
bool is_page_download(const char* uri, const std::string& app_origin);

}  // namespace pennark::shell::gtk
