#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace pennark::updater {

class Updater;

// A way back that does not depend on the installed UI: each load of an
// installed UI's entry document must be followed, within `limit`, by the
// page saying that it shows the shelf; when it does not, or its page ends a
// second time, the built-in UI is loaded instead and that build is not used
// again (Updater::fall_back_to_builtin).
class StartWatch {
 public:
  struct Hooks {
    // Runs work on the UI thread, from any thread.
    std::function<void(std::function<void()>)> post;
    // UI thread: loads the start page again.
    std::function<void()> reload;
  };
  StartWatch(Updater& updater, std::chrono::milliseconds limit, Hooks hooks);
  // Ends the waits still running; the program's own watch lives as long as
  // the process and is never destroyed.
  ~StartWatch();
  StartWatch(const StartWatch&) = delete;
  StartWatch& operator=(const StartWatch&) = delete;

  // UI thread, for every app-scheme request.
  void served(std::string_view served_path);
  // The page shows the shelf: {"notice": the text to show the user once, or null}.
  nlohmann::ordered_json ready();
  // UI thread: the page ended a second time. True when the built-in UI is
  // loaded instead (the caller then lets it start afresh).
  bool page_failed();

 private:
  void give_up(std::uint64_t load);

  Updater& updater_;
  std::chrono::milliseconds limit_;
  Hooks hooks_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::uint64_t loads_ = 0;
  std::uint64_t load_ = 0;  // which installed load is being waited for; 0: none
  bool ending_ = false;
  std::vector<std::thread> waits_;
};

}  // namespace pennark::updater
