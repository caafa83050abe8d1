/*
 * Runs queued tasks on detached threads that share one mutex-guarded queue and count. submit()
 * queues a task, then starts a thread or wakes an idle one, and each thread loops in work(). The
 * destructor returns once the queue is drained and the last thread has counted itself out.
 */
#include "shell/task_pool.hpp"

#include <thread>

namespace pennark::shell {

TaskPool::TaskPool(unsigned kept, std::chrono::milliseconds idle_time) : kept_(kept), idle_time_(idle_time) {}

TaskPool::~TaskPool() {
  std::unique_lock guard(mutex_);
  stopping_ = true;
  ready_.notify_all();
  ended_.wait(guard, [this] { return threads_ == 0; });
}

void TaskPool::submit(std::function<void()> task) {
  std::lock_guard guard(mutex_);
  queue_.push_back(std::move(task));
  // With 2 idle threads, a third task queued before they wake makes 3 > 2 and starts a thread.
  if (queue_.size() > idle_ && threads_ < kMaxThreads) {
    ++threads_;
    std::thread([this] { work(); }).detach();
  } else {
    ready_.notify_one();
  }
}

unsigned TaskPool::threads() {
  std::lock_guard guard(mutex_);
  return threads_;
}

void TaskPool::work() {
  std::unique_lock guard(mutex_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) break;
      ++idle_;
      const bool woken = ready_.wait_for(guard, idle_time_, [this] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (!woken && threads_ > kept_) break;
      continue;
    }
    auto task = std::move(queue_.front());
    queue_.pop_front();
    guard.unlock();
    task();
    task = nullptr;  // its captures go before the lock is taken again
    guard.lock();
  }
  --threads_;
  ended_.notify_all();
}

}  // namespace pennark::shell
