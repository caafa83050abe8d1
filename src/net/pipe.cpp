/*
 * Passes bytes between threads through a queue of strings guarded by one mutex. Writers waiting
 * for room and readers waiting for bytes share one condition variable, so a change of state wakes
 * them all and each tests its own condition again. Ending the pipe leaves queued bytes readable,
 * while closing the reader drops them.
 */
#include "net/pipe.hpp"

#include <algorithm>
#include <cstring>

namespace pennark::net {

bool BytePipe::write(std::string_view chunk, std::optional<std::chrono::milliseconds> idle) {
  if (chunk.empty()) return true;
  std::unique_lock guard(lock_);
  // With a limit of 100 and 90 bytes waiting, a chunk of 10 goes in and one of 11 waits.
  const auto ready = [&] { return reader_gone_ || ended_ || buffered_ == 0 || buffered_ + chunk.size() <= limit_; };
  if (idle) {
    if (!changed_.wait_for(guard, *idle, ready)) return false;
  } else {
    changed_.wait(guard, ready);
  }
  if (reader_gone_ || ended_) return false;
  chunks_.emplace_back(chunk);
  buffered_ += chunk.size();
  changed_.notify_all();
  return true;
}

void BytePipe::end(std::optional<std::string> failure) {
  std::lock_guard guard(lock_);
  // The first end wins, so a later failure cannot replace a clean end.
  if (ended_) return;
  ended_ = true;
  failure_ = std::move(failure);
  changed_.notify_all();
}

std::ptrdiff_t BytePipe::read(char* buffer, std::size_t size, std::string& failure,
                              const std::function<bool()>& cancelled, std::optional<std::chrono::milliseconds> idle) {
  std::unique_lock guard(lock_);
  // `cancelled` runs with `lock_` held, so it must not call back into this pipe.
  const auto ready = [&] { return buffered_ > 0 || ended_ || reader_gone_ || (cancelled && cancelled()); };
  bool timed_out = false;
  if (idle) {
    timed_out = !changed_.wait_for(guard, *idle, ready);
  } else {
    changed_.wait(guard, ready);
  }
  // Queued bytes are handed out before the end or a failure is reported.
  if (buffered_ == 0) {
    if (ended_ && !failure_) return 0;
    failure = failure_       ? *failure_
              : timed_out    ? std::string("nothing arrived in time")
              : reader_gone_ ? std::string("the stream is closed")
                             : std::string("cancelled");
    return -1;
  }
  std::size_t copied = 0;
  while (copied < size && !chunks_.empty()) {
    const std::string& front = chunks_.front();
    // After 4 bytes of a 10-byte front chunk are read, `offset_` is 4 and at most 6 remain for
    // this step.
    const std::size_t step = std::min(size - copied, front.size() - offset_);
    std::memcpy(buffer + copied, front.data() + offset_, step);
    copied += step;
    offset_ += step;
    if (offset_ == front.size()) {
      chunks_.pop_front();
      offset_ = 0;
    }
  }
  buffered_ -= copied;
  changed_.notify_all();
  return static_cast<std::ptrdiff_t>(copied);
}

void BytePipe::close_reader() {
  std::lock_guard guard(lock_);
  reader_gone_ = true;
  chunks_.clear();
  buffered_ = 0;
  changed_.notify_all();
}

bool BytePipe::reader_gone() {
  std::lock_guard guard(lock_);
  return reader_gone_;
}

void BytePipe::wake() {
  std::lock_guard guard(lock_);
  changed_.notify_all();
}

}  // namespace pennark::net
