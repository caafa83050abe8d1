#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace pennark::shell {

// Worker threads for queued tasks. Tasks may block (a NAS that does not
// answer holds one for minutes), so a task never waits for a busy thread:
// when none is idle another is started. Threads beyond `kept` end after a
// while without work.
class TaskPool {
 public:
  explicit TaskPool(unsigned kept, std::chrono::milliseconds idle_time = std::chrono::seconds(30));
  // Waits for the running tasks to end.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void submit(std::function<void()> task);

  // Threads alive now, for tests.
  unsigned threads();

  // No more than this many run at once; further tasks queue.
  static constexpr unsigned kMaxThreads = 512;

 private:
  void work();

  const unsigned kept_;
  const std::chrono::milliseconds idle_time_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable ended_;
  std::deque<std::function<void()>> queue_;
  unsigned threads_ = 0;
  unsigned idle_ = 0;
  bool stopping_ = false;
};

}  // namespace pennark::shell
