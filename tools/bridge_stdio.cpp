// The host's command table without a window, for tests that run the page
// layer under Node: one JSON call per line on stdin, {"id", "cmd", "args"},
// answered by one line on stdout, {"id", "ok": true, "result"} or
// {"id", "ok": false, "error"}. Calls go through the real dispatcher, so
// argument checks, dav_fetch and dav_ping behave exactly as in the window.
// The byte path is served over plain HTTP on a loopback port, told on the
// first line as {"id": null, "ok": true, "result": {"byte_port": N}}; each
// request is handed to the same byte-path code as the window's, with the
// Referer the web view would give it.

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "bridge/bridge.hpp"
#include "dav/bytes.hpp"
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

// One connection: one request in, its answer out chunked, then closed. A
// body that ends in a failure is cut off without its last chunk.
class SocketReply final : public dav::ByteReply {
 public:
  explicit SocketReply(int fd) : fd_(fd) {}
  void head(int status, dav::Fields fields) override {
    std::string text = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
    for (const auto& [name, value] : fields) {
      if (name != "Content-Length") text += name + ": " + value + "\r\n";
    }
    text += "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    ok_ = send_all(text);
  }
  bool write(std::string_view chunk) override {
    if (chunk.empty()) return ok_;
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
    ok_ = ok_ && send_all(size) && send_all(chunk) && send_all("\r\n");
    return ok_;
  }
  void end(std::optional<std::string> failure) override {
    if (!failure) send_all("0\r\n\r\n");
  }

 private:
  bool send_all(std::string_view data) {
    while (!data.empty()) {
      const ssize_t sent = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }
  int fd_;
  bool ok_ = true;
};

void serve_connection(int fd) {
  std::string data;
  char buffer[65536];
  std::size_t head_end;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) {
      ::close(fd);
      return;
    }
    data.append(buffer, static_cast<std::size_t>(got));
  }
  dav::ByteCall call;
  std::size_t line_end = data.find("\r\n");
  const std::string request_line = data.substr(0, line_end);
  const std::size_t space = request_line.find(' ');
  call.method = request_line.substr(0, space);
  call.path = request_line.substr(space + 1, request_line.find(' ', space + 1) - space - 1);
  std::uint64_t length = 0;
  for (std::size_t at = line_end + 2; at < head_end;) {
    const std::size_t end = data.find("\r\n", at);
    const std::string line = data.substr(at, end - at);
    at = end + 2;
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::string value = line.substr(line.find_first_not_of(' ', colon + 1));
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "content-length") length = std::stoull(value);
    if (lower == "origin" || lower == "referer") continue;
    call.fields.emplace_back(std::move(name), std::move(value));
  }
  call.fields.emplace_back("Referer", "pennark://localhost/");
  auto rest = std::make_shared<std::string>(data.substr(head_end + 4));
  auto left = std::make_shared<std::uint64_t>(length);
  if (length > 0) {
    call.body = [fd, rest, left](char* out, std::size_t size) -> std::optional<std::size_t> {
      if (*left == 0) return std::size_t{0};
      size = static_cast<std::size_t>(std::min<std::uint64_t>(size, *left));
      if (!rest->empty()) {
        const std::size_t step = std::min(size, rest->size());
        std::memcpy(out, rest->data(), step);
        rest->erase(0, step);
        *left -= step;
        return step;
      }
      const ssize_t got = ::recv(fd, out, size, 0);
      if (got <= 0) return std::nullopt;
      *left -= static_cast<std::uint64_t>(got);
      return static_cast<std::size_t>(got);
    };
  }
  SocketReply reply(fd);
  dav::serve_bytes(dav::process_dav_clients(), "pennark://localhost", std::move(call), reply);
  ::close(fd);
}

int start_byte_server() {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 64) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return 0;
  }
  std::thread([listener] {
    for (;;) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) std::thread(serve_connection, fd).detach();
    }
  }).detach();
  return ntohs(address.sin_port);
}

}  // namespace

int main() {
  answer(nullptr, bridge::Json{{"byte_port", start_byte_server()}});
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
    dispatcher.dispatch(call["cmd"].get<std::string>(), std::move(args),
                        [id](bridge::Result result) { answer(id, result); });
  }
  executor.wait_idle();
  return 0;
}
