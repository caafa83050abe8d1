#pragma once

// Bytes from writer threads to one reader thread, at most `limit` waiting:
// a streamed body between the web view and the HTTPS client.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace pennark::net {

class BytePipe {
 public:
  explicit BytePipe(std::size_t limit = std::size_t{8} << 20) : limit_(limit) {}

  // Blocks while the buffer is full (a chunk larger than the limit waits for
  // an empty buffer); false once the reader has gone, the pipe has ended or
  // nothing was read for `idle`.
  bool write(std::string_view chunk, std::optional<std::chrono::milliseconds> idle = std::nullopt);
  // No more bytes: the stream ends, cleanly or with this reason.
  void end(std::optional<std::string> failure);
  // Blocks until there are bytes, the end, the reader gives up (`cancelled`)
  // or nothing arrived for `idle`: the bytes read, 0 at a clean end, -1 with
  // the reason otherwise.
  std::ptrdiff_t read(char* buffer, std::size_t size, std::string& failure, const std::function<bool()>& cancelled = {},
                      std::optional<std::chrono::milliseconds> idle = std::nullopt);
  // The reader has gone; writers stop.
  void close_reader();
  bool reader_gone();
  // Wakes a blocked read so it can look at its cancellation.
  void wake();

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::string> chunks_;
  std::size_t offset_ = 0;  // into chunks_.front()
  std::size_t buffered_ = 0;
  std::size_t limit_;
  bool ended_ = false;
  bool reader_gone_ = false;
  std::optional<std::string> failure_;
};

}  // namespace pennark::net
