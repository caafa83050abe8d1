// The host's command table without a window, for tests that run the page
// layer under Node: one JSON call per line on stdin, {"id", "cmd", "args"},
// answered by one line on stdout, {"id", "ok": true, "result"} or
// {"id", "ok": false, "error"}. Calls go through the real dispatcher, so
// argument checks, dav_fetch and dav_ping behave exactly as in the window.

#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include "bridge/bridge.hpp"
#include "bridge/commands.hpp"
#include "shell/task_pool.hpp"

namespace {

using namespace pennark;

std::mutex output_lock;

void answer(const bridge::Json& id, const bridge::Result& result) {
  bridge::Json line = bridge::Json::object();
  line["id"] = id;
  line["ok"] = result.has_value();
  if (result) {
    line["result"] = *result;
  } else {
    line["error"] = result.error();
  }
  const std::string text = line.dump(-1, ' ', false, bridge::Json::error_handler_t::replace);
  std::lock_guard guard(output_lock);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

class PoolExecutor final : public bridge::Executor {
 public:
  explicit PoolExecutor(unsigned threads) : pool_(threads) {}

  void run_task(std::function<bridge::Result()> work, bridge::Reply done) override {
    {
      std::lock_guard guard(lock_);
      ++running_;
    }
    pool_.submit([this, work = std::move(work), done = std::move(done)] {
      done(work());
      std::lock_guard guard(lock_);
      if (--running_ == 0) idle_.notify_all();
    });
  }

  void wait_idle() {
    std::unique_lock guard(lock_);
    idle_.wait(guard, [this] { return running_ == 0; });
  }

 private:
  shell::TaskPool pool_;
  std::mutex lock_;
  std::condition_variable idle_;
  int running_ = 0;
};

}  // namespace

int main() {
  PoolExecutor executor(8);
  const bridge::Dispatcher dispatcher(bridge::host_commands(), executor);
  for (std::string line; std::getline(std::cin, line);) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    bridge::Json call = bridge::Json::parse(line, nullptr, false);
    if (call.is_discarded() || !call.is_object() || !call.contains("cmd") || !call["cmd"].is_string()) {
      answer(nullptr, std::unexpected(std::string("bridge_stdio: 读不懂这一行")));
      continue;
    }
    const bridge::Json id = call.contains("id") ? call["id"] : bridge::Json(nullptr);
    // Moved, not copied: an upload's body is most of the line.
    bridge::Json args = call.contains("args") ? std::move(call["args"]) : bridge::Json::object();
    dispatcher.dispatch(call["cmd"].get<std::string>(), std::move(args), [id](bridge::Result result) { answer(id, result); });
  }
  executor.wait_idle();
  return 0;
}
