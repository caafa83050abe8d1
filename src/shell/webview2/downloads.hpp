#pragma once

#include <windows.h>

#include <WebView2.h>

#include <functional>
#include <string>

#include "shell/shell.hpp"

namespace pennark::shell::webview2 {

struct DownloadSettings {
  std::string app_origin;
  // Through the save dialog; without it (automation) straight into the
  // Downloads folder under a free name.
  bool ask = true;
  // Runs work on the UI thread after the current handler has returned.
  std::function<void(std::function<void()>)> post;
  // The save dialog's owner.
  std::function<HWND()> owner;
  // Every outcome, by the name the page gave.
  std::function<void(DownloadOutcome)> done;
};

// Saves the page's own downloads (object URLs of the app origin) and refuses
// every other one.
void watch_downloads(ICoreWebView2* view, DownloadSettings settings);

}  // namespace pennark::shell::webview2
