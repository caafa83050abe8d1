#include "shell/shell.hpp"

#include <cstdio>
#include <thread>
#include <variant>

#include "shell/navigation.hpp"
#include "shell/protocol.hpp"

namespace pennark::shell {

namespace {

// Threads kept waiting for work when nothing runs; more are started while
// tasks block.
constexpr unsigned kKeptThreads = 4;

const std::string kUnanswered = "命令没有给出结果";
const std::string kNotDelivered = "结果没能交给界面：";
const std::string kPageFailed = "墨舟的界面意外停止了。请关闭窗口后重新打开。";

}  // namespace

// One call of the page: answered exactly once, from any thread. Dropped
// unanswered (a task that lost its reply), it answers with a refusal so the
// page's promise does not wait forever.
struct Shell::Call {
  Shell* shell;
  std::string page;
  std::uint64_t id;
  std::shared_ptr<std::atomic<std::size_t>> in_flight;
  std::atomic<bool> answered{false};

  void answer(const std::expected<Json, std::string>& result) {
    if (answered.exchange(true)) return;
    // A reply the web view cannot take still ends the page's call, with why.
    shell->send(protocol::reply_script(page, id, result),
                [shell = shell, page = page, id = id](const std::string& why) {
                  shell->send(protocol::reply_script(page, id, std::unexpected(kNotDelivered + why)));
                });
    --*in_flight;
  }
  ~Call() { answer(std::unexpected(kUnanswered)); }
};

Shell::Shell(AppOptions options, std::unique_ptr<Backend> backend)
    : options_(std::move(options)),
      backend_(std::move(backend)),
      pool_(kKeptThreads),
      in_flight_(std::make_shared<std::atomic<std::size_t>>(0)) {}

Shell::~Shell() = default;

std::expected<int, std::string> Shell::run() {
  BackendOptions options;
  options.window = options_.window;
  options.scheme = options_.scheme;
  options.host = options_.host;
  options.stream_prefix = options_.stream_prefix;
  options.start_url = options_.start_url.empty() ? options_.scheme + "://" + options_.host + "/" : options_.start_url;
  options.page_script = protocol::page_script(backend_->post_function());
  options.data_dir = options_.data_dir;
  options.cache_dir = options_.cache_dir;
  options.automation = options_.automation;
  options.page_console = options_.page_console || options_.automation;

  BackendEvents events;
  events.scheme_request = [handler = options_.scheme_handler](const SchemeRequest& request) {
    SchemeResponse response = handler ? handler(request) : SchemeResponse{404, {}, {}};
    add_security_headers(response.headers);
    return response;
  };
  if (options_.stream_handler) {
    events.stream_request = [this](StreamCall call, std::shared_ptr<StreamReply> reply) {
      pool_.submit([handler = options_.stream_handler, call = std::make_shared<StreamCall>(std::move(call)),
                    reply = std::move(reply)] { handler(std::move(*call), *reply); });
    };
  }
  events.message = [this](std::string_view text) { on_text(text); };
  events.close_requested = [this] { on_close_requested(); };
  events.page_gone = [this] { on_page_gone(); };
  events.download_done = [this](DownloadOutcome outcome) {
    if (!outcome.ok) {
      std::fprintf(stderr, "pennark: download \"%s\" not saved: %s\n", outcome.name.c_str(), outcome.error.c_str());
      std::fflush(stderr);
    }
    Json report{{"name", std::move(outcome.name)}, {"ok", outcome.ok}};
    if (outcome.ok)
      report["path"] = std::move(outcome.path);
    else
      report["error"] = std::move(outcome.error);
    emit(kDownloadDoneEvent, report);
  };
  return backend_->run(options, std::move(events));
}

void Shell::on_text(std::string_view text) {
  auto whole = pieces_.take(text);
  if (pieces_.dropped()) std::fprintf(stderr, "pennark: dropped a message whose pieces did not all arrive\n");
  if (whole) on_message_text(std::move(*whole), pieces_.too_long());
}

void Shell::on_message_text(std::string text, bool too_long) {
  auto message = too_long ? protocol::Message(protocol::too_long(text)) : protocol::parse_message(text);
  // Only the parsed form stays while the call runs.
  std::string().swap(text);
  if (std::holds_alternative<protocol::ReadyToClose>(message)) {
    if (close_requested_) finish_close();
    return;
  }
  if (auto* refused = std::get_if<protocol::Refused>(&message)) {
    if (refused->page && refused->id) {
      send(protocol::reply_script(*refused->page, *refused->id, std::unexpected(refused->error)));
    } else {
      std::fprintf(stderr, "pennark: %s\n", refused->error.c_str());
    }
    return;
  }
  backend_->post([this, call = std::move(std::get<protocol::Call>(message))]() mutable { on_call(call); });
}

void Shell::on_call(protocol::Call& call) {
  ++*in_flight_;
  auto pending = std::make_shared<Call>(this, std::move(call.page), call.id, in_flight_);
  Reply reply = [pending](std::expected<Json, std::string> result) { pending->answer(result); };
  if (!options_.on_message) {
    reply(std::unexpected("未知命令：" + call.cmd));
    return;
  }
  options_.on_message(std::move(call.cmd), std::move(call.args), std::move(reply));
}

// The pieces of one text go in one task, so no other text comes between
// them; a failure is reported once, however many pieces fail.
void Shell::send(protocol::Scripts scripts, std::function<void(const std::string&)> failed) {
  backend_->post([this, scripts = std::move(scripts), failed = std::move(failed)]() mutable {
    if (closed_) return;
    auto failure = std::make_shared<std::optional<std::string>>();
    for (auto& script : scripts) {
      backend_->evaluate(script, [this, failure, failed](const std::string& why) {
        if (*failure) return;
        *failure = why;
        std::fprintf(stderr, "pennark: a script did not reach the page: %s\n", why.c_str());
        if (failed) failed(why);
      });
      std::string().swap(script);
    }
  });
}

void Shell::emit(const std::string& name, const Json& payload) { send(protocol::event_script(name, payload)); }

void Shell::post(std::function<void()> work) { backend_->post(std::move(work)); }

std::expected<void, std::string> Shell::open_external(const std::string& url) { return backend_->open_external(url); }

void Shell::spawn(std::function<void()> work) { pool_.submit(std::move(work)); }

void Shell::present(std::string startup_id) {
  backend_->post([this, startup_id = std::move(startup_id)] {
    if (!closed_) backend_->present(startup_id);
  });
}

void Shell::reload() {
  backend_->post([this] {
    if (!closed_) backend_->reload();
  });
}

std::size_t Shell::calls_in_flight() const { return in_flight_->load(); }

// Closing first lets the page store the ink it already shows; a page that
// does not answer in time is closed anyway.
void Shell::on_close_requested() {
  if (close_requested_) return;
  close_requested_ = true;
  backend_->evaluate(protocol::close_script());
  std::thread([this] {
    std::this_thread::sleep_for(kCloseGrace);
    backend_->post([this] { finish_close(); });
  }).detach();
}

void Shell::finish_close() {
  if (closed_) return;
  closed_ = true;
  backend_->close();
}

// The first time the page's process ends the UI is loaded again; calls it
// had in flight answer into the void. A second time it is not tried again.
void Shell::on_page_gone() {
  ++page_crashes_;
  pieces_.clear();
  if (close_requested_) {
    finish_close();
    return;
  }
  if (page_crashes_ == 1) {
    std::fprintf(stderr, "pennark: the web content process ended; loading the UI again\n");
    backend_->reload();
    return;
  }
  if (options_.on_page_failed && options_.on_page_failed()) {
    page_crashes_ = 0;
    return;
  }
  std::fprintf(stderr, "pennark: the web content process ended again; not reloading\n");
  backend_->show_message(kPageFailed);
}

}  // namespace pennark::shell
