/*
 * Fills both switches from the environment, which it leaves unchanged.
 */
#include "main/switches.hpp"

namespace pennark::host {

Switches read_switches() {
  Switches switches;
  // Unset, empty or "true" gives false.
  switches.automation = env_is("PENNARK_AUTOMATION", "1");
  switches.page_console = env_is("PENNARK_CONSOLE", "1");
  return switches;
}

}  // namespace pennark::host
