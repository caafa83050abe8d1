// Test builds only: PENNARK_TEST_KILL_AT="{step}:{n}" kills the process the
// n-th time a web update reaches that step ("blob", "staged", "committed",
// "cleaned"), as abruptly as a power cut allows, so tests can check what a
// crash there leaves.
#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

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
  if (++reached != nth) return;
#ifdef _WIN32
  TerminateProcess(GetCurrentProcess(), 137);
#else
  ::kill(::getpid(), SIGKILL);
#endif
}

// PENNARK_TEST_READY_MS shortens the start-up time limit.
std::chrono::milliseconds ui_ready_limit() {
  if (const char* set = std::getenv("PENNARK_TEST_READY_MS")) return std::chrono::milliseconds(std::atoll(set));
  return std::chrono::seconds(15);
}

}  // namespace pennark::updater
