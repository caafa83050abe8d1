#pragma once

#include <functional>
#include <string>

#include <webkit2/webkit2.h>

#include "shell/shell.hpp"

namespace pennark::shell::gtk {

// Saves every download of the context's web views. With `ask`, a save dialog
// opens in the user's Downloads folder with the suggested name; without it
// (automation) the file goes straight into that folder under a name that is
// free, so nothing is overwritten. Every outcome goes to `done` and failures
// are logged.
void watch_downloads(WebKitWebContext* context, std::function<void(DownloadOutcome)> done, bool ask);

}  // namespace pennark::shell::gtk
