// Peak resident memory of the host while a page uploads a 100 MB body_b64
// through the bridge: from the pieces of the message text the web view hands
// over, through the shell's parsing, dispatch and dav_fetch, to the request
// sent to a local Apache. Printed as a multiple of the message's size (the
// message gathered from its pieces is 1×; the target is at most 2.5×). Each figure comes from a fresh child
// process, so runs do not inherit each other's heap.

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <random>

#include "../../tests/native/fixtures/dav_servers.hpp"
#include "bridge/bridge.hpp"
#include "bridge/commands.hpp"
#include "dav/codec.hpp"
#include "shell/shell.hpp"

namespace {

using namespace pennark;
using pennark::testing::ApacheDav;

long status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key)) return std::stol(line.substr(std::strlen(key)));
  }
  return -1;
}

// A backend without a window: posted work runs when the bench's loop drains
// it, and the reply's script is where the run ends.
class BenchBackend final : public shell::Backend {
 public:
  shell::BackendEvents events;
  std::mutex lock;
  std::condition_variable replied;
  std::string reply;

  std::string post_function() const override { return "null"; }
  std::expected<int, std::string> run(const shell::BackendOptions&, shell::BackendEvents handed) override {
    events = std::move(handed);
    return 0;
  }
  void evaluate(const std::string& script, std::function<void(const std::string&)>) override {
    std::lock_guard guard(lock);
    reply = script.substr(0, 200);
  }
  std::vector<std::function<void()>> posted;
  void post(std::function<void()> work) override {
    std::lock_guard guard(lock);
    posted.push_back(std::move(work));
    replied.notify_all();
  }
  // The UI thread's loop, until the reply has been evaluated.
  void loop() {
    for (;;) {
      std::vector<std::function<void()>> now;
      {
        std::unique_lock guard(lock);
        replied.wait_for(guard, std::chrono::milliseconds(5), [&] { return !posted.empty() || !reply.empty(); });
        if (!reply.empty()) return;
        now.swap(posted);
      }
      for (auto& work : now) work();
    }
  }
  void reload() override {}
  void show_message(const std::string&) override {}
  void close() override {}
  std::expected<void, std::string> open_external(const std::string&) override { return {}; }
};

class ThreadExecutor final : public bridge::Executor {
 public:
  shell::Shell* shell = nullptr;
  void run_task(std::function<bridge::Result()> work, bridge::Reply done) override {
    shell->spawn([work = std::move(work), done = std::move(done)]() mutable { done(work()); });
  }
};

// The message of a PUT of `body_bytes` random bytes, made piece by piece as
// the page script sends it: "<" before the first piece, "+" before further
// ones, "=" before the last. Only
// one piece exists at a time, so what is resident is the host's alone.
class PageSide {
 public:
  PageSide(const ApacheDav& apache, std::size_t body_bytes) : left_(body_bytes) {
    head_ = R"({"page":"bench","id":1,"cmd":"dav_fetch","args":{"req":{"method":"PUT","url":")" +
            apache.url("big.bin") + R"(","user":")" + ApacheDav::kUser + R"(","password":")" + ApacheDav::kPassword +
            R"(","body_b64":")";
    size_ = head_.size() + 4 * ((body_bytes + 2) / 3) + kTail.size();
  }
  std::size_t size() const { return size_; }

  // The next piece with its mark, or nothing when all were sent.
  std::optional<std::string> next() {
    while (buffer_.size() < shell::protocol::kPieceSize && !done_) {
      if (!head_.empty()) {
        buffer_ += std::exchange(head_, std::string());
      } else if (left_ > 0) {
        std::string raw(std::min<std::size_t>(left_, 3 << 16), '\0');
        for (char& c : raw) c = static_cast<char>(random_());
        left_ -= raw.size();
        buffer_ += dav::base64_encode(raw);
      } else {
        buffer_ += kTail;
        done_ = true;
      }
    }
    if (buffer_.empty()) return std::nullopt;
    const std::size_t take = std::min(buffer_.size(), shell::protocol::kPieceSize);
    std::string piece = (done_ && take == buffer_.size() ? "=" : first_ ? "<" : "+") + buffer_.substr(0, take);
    first_ = false;
    buffer_.erase(0, take);
    return piece;
  }

 private:
  static constexpr std::string_view kTail = R"("}}})";
  std::string head_;
  std::string buffer_;
  std::size_t left_;
  std::size_t size_ = 0;
  bool done_ = false;
  bool first_ = true;
  std::mt19937 random_{7};
};

void measure(const ApacheDav& apache, std::size_t body_bytes) {
  static ThreadExecutor executor;
  static const bridge::Dispatcher dispatcher(bridge::host_commands(), executor);
  auto* backend = new BenchBackend;
  shell::AppOptions options;
  options.on_message = [](std::string cmd, shell::Json args, shell::Reply reply) {
    dispatcher.dispatch(cmd, std::move(args), std::move(reply));
  };
  shell::Shell app(std::move(options), std::unique_ptr<shell::Backend>(backend));
  executor.shell = &app;
  (void)app.run();

  PageSide page(apache, body_bytes);
  const double message_mb = static_cast<double>(page.size()) / (1 << 20);
  malloc_trim(0);
  const long base_kb = status_kb("VmRSS:");
  // Resets the peak to what is resident now.
  std::ofstream("/proc/self/clear_refs") << "5";
  while (auto piece = page.next()) backend->events.message(*piece);
  backend->loop();
  const long peak_kb = status_kb("VmHWM:");
  const double peak_mb = static_cast<double>(peak_kb - base_kb) / 1024;
  const bool stored = std::filesystem::file_size(apache.dav_root() / "big.bin") == body_bytes;
  std::printf(
      "bridge upload of %.0f MB body_b64: host peak %.0f MB above idle = %.2f x the message (target <= 2.50 x)%s\n",
      message_mb, peak_mb, peak_mb / message_mb, stored ? "" : "  [UPLOAD FAILED]");
  std::fflush(stdout);
  if (!stored) std::printf("  reply: %s\n", backend->reply.c_str());
}

}  // namespace

int main() {
  ApacheDav apache;
  for (const std::size_t bytes : {std::size_t{75} << 20, std::size_t{15} << 20}) {
    const pid_t child = fork();
    if (child == 0) {
      measure(apache, bytes);
      std::fflush(stdout);
      _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
  }
  return 0;
}
