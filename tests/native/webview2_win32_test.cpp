// The WebView2 backend's Win32 decisions, run under Wine: no web view needed.
#include <windows.h>

#include <gtest/gtest.h>

#include <stdexcept>

#include "shell/webview2/com.hpp"
#include "shell/webview2/window.hpp"

namespace pennark::shell::webview2 {
namespace {

// A window gone before its loop ran leaves WM_QUIT behind, which would end
// the start-failure box at once on Windows; it is taken away first.
TEST(WebView2Window, APendingQuitIsTakenAwayBeforeTheStartFailureBox) {
  EXPECT_FALSE(drop_pending_quit());
  PostQuitMessage(0);
  EXPECT_TRUE(drop_pending_quit());
  MSG message;
  EXPECT_FALSE(PeekMessageW(&message, nullptr, WM_QUIT, WM_QUIT, PM_NOREMOVE));
}

// The paper behind the page follows the apps' theme setting.
TEST(WebView2Window, ReadsTheAppsThemeSetting) {
  HKEY key;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize", 0,
                            nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  DWORD before = 1;
  DWORD size = sizeof before;
  const bool had = RegQueryValueExW(key, L"AppsUseLightTheme", nullptr, nullptr, reinterpret_cast<BYTE*>(&before),
                                    &size) == ERROR_SUCCESS;
  for (const auto& [value, dark] : {std::pair<DWORD, bool>{0, true}, {1, false}}) {
    RegSetValueExW(key, L"AppsUseLightTheme", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    EXPECT_EQ(system_prefers_dark(), dark) << value;
  }
  RegDeleteValueW(key, L"AppsUseLightTheme");
  EXPECT_FALSE(system_prefers_dark());
  if (had)
    RegSetValueExW(key, L"AppsUseLightTheme", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&before), sizeof before);
  RegCloseKey(key);
}

// A handler whose code throws answers the runtime with a failure instead of
// unwinding into it.
TEST(WebView2Window, HandlersKeepExceptionsToThemselves) {
  int calls = 0;
  auto failing = handler<ICoreWebView2ExecuteScriptCompletedHandler, IID_ICoreWebView2ExecuteScriptCompletedHandler>(
      [&](HRESULT, LPCWSTR) -> HRESULT {
        ++calls;
        throw std::runtime_error("page gone");
      });
  EXPECT_EQ(failing->Invoke(S_OK, L"null"), E_UNEXPECTED);
  auto fine = handler<ICoreWebView2ExecuteScriptCompletedHandler, IID_ICoreWebView2ExecuteScriptCompletedHandler>(
      [&](HRESULT, LPCWSTR) -> HRESULT { return ++calls, S_OK; });
  EXPECT_EQ(fine->Invoke(S_OK, L"null"), S_OK);
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace pennark::shell::webview2
