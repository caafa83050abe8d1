/*
 * Counts running tasks under a lock and hands a freed place straight to the oldest waiting task.
 */
#include "bridge/lane.hpp"

#include <utility>

namespace pennark::bridge {

void Lane::submit(Task task) {
  {
    std::lock_guard guard(lock_);
    if (running_ >= limit_) {
      waiting_.push_back(std::move(task));
      return;
    }
    ++running_;
  }
  start(std::move(task));
}

void Lane::start(Task task) {
  // A shared_ptr holding null still runs its deleter, so release() is called when the last copy of
  // the place goes.
  task(Place(nullptr, [this](void*) { release(); }));
}

void Lane::release() {
  Task next;
  {
    std::lock_guard guard(lock_);
    if (waiting_.empty()) {
      --running_;
      return;
    }
    // running_ stays as it is, because the place passes on.
    next = std::move(waiting_.front());
    waiting_.pop_front();
  }
  start(std::move(next));
}

std::size_t Lane::running() {
  std::lock_guard guard(lock_);
  return running_;
}

std::size_t Lane::waiting() {
  std::lock_guard guard(lock_);
  return waiting_.size();
}

}  // namespace pennark::bridge
