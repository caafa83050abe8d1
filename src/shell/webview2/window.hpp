#pragma once

// Small Win32 decisions of the WebView2 backend, kept apart from the web view
// so the tests can run them under Wine.

#include <windows.h>

namespace pennark::shell::webview2 {

// A window destroyed before its loop ran leaves WM_QUIT pending, and a
// message box shown then returns at once without being seen. Takes it away;
// true when one was pending.
inline bool drop_pending_quit() {
  MSG message;
  bool dropped = false;
  while (PeekMessageW(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) dropped = true;
  return dropped;
}

// Whether the user's apps use the dark theme (the page follows the same
// setting); light when Windows does not say.
inline bool system_prefers_dark() {
  DWORD light = 1;
  DWORD size = sizeof light;
  const LSTATUS read =
      RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                   L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &light, &size);
  return read == ERROR_SUCCESS && light == 0;
}

}  // namespace pennark::shell::webview2
