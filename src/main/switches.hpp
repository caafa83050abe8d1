#pragma once

#include <cstdlib>
#include <string_view>

namespace pennark::host {

// What the environment may switch on, fixed by the build (src/main/variant/).
struct Switches {
  // A WebDriver session may drive the window; downloads skip the save dialog.
  bool automation = false;
  // The page's console goes to standard error.
  bool page_console = false;
};

// Reads the switches once, at start, before the web view exists. The release
// build ignores the automation switch and removes the variables through which
// the web view would open an inspector or take browser arguments, so no local
// process can reach the bridge through them.
Switches read_switches();

inline bool env_is(const char* name, std::string_view value) {
  const char* set = std::getenv(name);
  return set && value == set;
}

}  // namespace pennark::host
