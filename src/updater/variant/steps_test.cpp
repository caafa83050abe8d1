// Test builds only: PENNARK_TEST_KILL_AT="{step}:{n}" kills the process with
// SIGKILL the n-th time a web update reaches that step ("blob", "staged",
// "committed", "cleaned"), so tests can check what a crash there leaves.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "updater/build.hpp"

namespace pennark::updater {

void at_update_step(std::string_view step) {
  static std::atomic<int> reached{0};
  const char* wanted = std::getenv("PENNARK_TEST_KILL_AT");
  if (!wanted) return;
  const std::string_view spec(wanted);
  const auto colon = spec.find(':');
  if (spec.substr(0, colon) != step) return;
  const int nth = colon == std::string_view::npos ? 1 : std::atoi(std::string(spec.substr(colon + 1)).c_str());
  if (++reached == nth) ::kill(::getpid(), SIGKILL);
}

}  // namespace pennark::updater
