#include <cstdlib>

#include "main/switches.hpp"

namespace pennark::host {

namespace {

// WebKit opens an unauthenticated inspector on the address these name;
// WebView2 takes any browser argument (a debugging port among them).
constexpr const char* kInspectorVariables[] = {"WEBKIT_INSPECTOR_HTTP_SERVER", "WEBKIT_INSPECTOR_SERVER",
                                               "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS"};

void unset(const char* name) {
#ifdef _WIN32
  _putenv_s(name, "");
#else
  unsetenv(name);
#endif
}

}  // namespace

Switches read_switches() {
  for (const char* name : kInspectorVariables) unset(name);
  Switches switches;
  switches.page_console = env_is("PENNARK_CONSOLE", "1");
  return switches;
}

}  // namespace pennark::host
