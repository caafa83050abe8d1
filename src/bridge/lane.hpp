#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace pennark::bridge {

// At most `limit` tasks of one kind at once; the others wait in order of
// arrival and hold no thread meanwhile. A NAS that stalls every request then
// ties up `limit` threads, not one per call, and every other command still
// gets one at once. A task is handed its place in the lane and keeps it
// until the last copy of it goes, however the task ends.
class Lane {
 public:
  using Place = std::shared_ptr<void>;
  using Task = std::function<void(Place place)>;
  explicit Lane(std::size_t limit) : limit_(limit) {}
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  void submit(Task task);
  std::size_t running();
  std::size_t waiting();

 private:
  void start(Task task);
  void release();

  const std::size_t limit_;
  std::mutex lock_;
  std::size_t running_ = 0;
  std::deque<Task> waiting_;
};

}  // namespace pennark::bridge
