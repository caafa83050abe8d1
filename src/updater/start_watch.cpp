/*
 * Puts a deadline on an installed UI: serving index.html starts a timed wait on its own thread,
 * ready() cancels it, and a wait that runs out posts give_up() to switch to the built-in UI. The
 * waits share load_, the number of the awaited load; changing it ends outdated ones.
 */
#include "updater/start_watch.hpp"

#include <cstdio>
#include <thread>

#include "updater/updater.hpp"

namespace pennark::updater {

StartWatch::StartWatch(Updater& updater, std::chrono::milliseconds limit, Hooks hooks)
    : updater_(updater), limit_(limit), hooks_(std::move(hooks)) {}

StartWatch::~StartWatch() {
  // Swapped out and joined without the lock, because a woken wait needs lock_ to return.
  std::vector<std::thread> waits;
  {
    std::lock_guard guard(lock_);
    ending_ = true;
    changed_.notify_all();
    waits.swap(waits_);
  }
  for (auto& wait : waits) wait.join();
}

void StartWatch::served(std::string_view served_path) {
  if (served_path != "index.html") return;
  std::uint64_t load = 0;
  {
    std::lock_guard guard(lock_);
    if (!updater_.installed_in_use()) {
      load_ = 0;
      changed_.notify_all();
      return;
    }
    load = load_ = ++loads_;
    changed_.notify_all();
    // Kept, so that the watch can end its waits before it goes.
    waits_.emplace_back([this, load] {
      std::unique_lock wait_guard(lock_);
      // False means the time ran out with this load still awaited.
      if (changed_.wait_for(wait_guard, limit_, [&] { return load_ != load || ending_; })) return;
      // Released first, since give_up() takes lock_ itself.
      wait_guard.unlock();
      hooks_.post([this, load] { give_up(load); });
    });
  }
}

nlohmann::ordered_json StartWatch::ready() {
  {
    std::lock_guard guard(lock_);
    load_ = 0;
    changed_.notify_all();
  }
  auto notice = updater_.take_notice();
  return nlohmann::ordered_json{{"notice", notice ? nlohmann::ordered_json(*notice) : nullptr}};
}

bool StartWatch::page_failed() {
  if (!updater_.fall_back_to_builtin()) return false;
  std::fprintf(stderr, "pennark: the installed UI's page ended twice; loading the built-in UI\n");
  {
    std::lock_guard guard(lock_);
    load_ = 0;
    changed_.notify_all();
  }
  hooks_.reload();
  return true;
}

void StartWatch::give_up(std::uint64_t load) {
  {
    std::lock_guard guard(lock_);
    // The page may have reported or loaded again while this call was queued.
    if (load_ != load) return;
    load_ = 0;
  }
  if (!updater_.fall_back_to_builtin()) return;
  std::fprintf(stderr, "pennark: the installed UI did not show the shelf in time; loading the built-in UI\n");
  hooks_.reload();
}

}  // namespace pennark::updater
