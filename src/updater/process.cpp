#include <cstdlib>
#include <mutex>

#include "assets/builtin.hpp"
#include "main/identity.hpp"
#include "net/net.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"
#include "updater/build.hpp"
#include "updater/rules.hpp"
#include "updater/updater.hpp"

namespace pennark::updater {
namespace {

using namespace std::chrono_literals;

// Guards `progress_sink`, which one thread may replace while another reports progress.
std::mutex sink_lock;
// Empty until `set_progress_sink` is called; events before that are dropped.
std::function<void(const Json&)> progress_sink;

// Which redirect target the update client refused on this thread, so the
// refusal reaches the user as the same text a refused first URL gives.
thread_local std::optional<std::string> refused_redirect;

std::expected<std::shared_ptr<net::Client>, net::Failure> update_client() {
  static std::mutex lock;
  static std::shared_ptr<net::Client> client;
  // Held through creation as well, so threads that start together share one client.
  std::lock_guard guard(lock);
  if (client) return client;
  net::Settings settings = update_client_settings();
  // Remembered so the refusal reaches the user as the same text a refused
  // first URL gives.
  settings.check_redirect = [check = std::move(settings.check_redirect)](std::string_view url) {
    // `fetch` reads the stored refusal after `perform`, which relies on this check running on the
    // thread that called `perform`.
    auto refusal = check(url);
    if (refusal) refused_redirect = refusal;
    return refusal;
  };
  auto made = net::Client::make(std::move(settings));
  // A failure is not kept: the next download tries again.
  if (!made) return made;
  client = *made;
  return client;
}

std::expected<HttpReply, HttpFailure> fetch(const HttpGet& get) {
  auto client = update_client();
  if (!client) return std::unexpected(HttpFailure{HttpFailure::Kind::NoResponse, client.error().detail});
  net::Request request;
  request.url = get.url;
  if (get.no_cache) request.headers.push_back("Cache-Control: no-cache");
  // A small limit of its own is kept by collecting the body here: the
  // client's limit is the one for installers.
  std::string limited;
  bool over_limit = false;
  if (get.max_body) {
    request.sink = [&limited, &over_limit, max = get.max_body](std::string_view chunk) {
      if (limited.size() + chunk.size() > max) {
        over_limit = true;
        return false;
      }
      limited.append(chunk);
      return true;
    };
  }
  refused_redirect.reset();
  auto response = (*client)->perform(std::move(request));
  if (response) return HttpReply{response->status, get.max_body ? std::move(limited) : std::move(response->body)};
  const net::Failure& failure = response.error();
  if (failure.kind == net::Failure::Kind::Redirect && refused_redirect) {
    return std::unexpected(HttpFailure{HttpFailure::Kind::Refused, *refused_redirect});
  }
  if (failure.kind == net::Failure::Kind::TooLarge || over_limit) {
    return std::unexpected(HttpFailure{HttpFailure::Kind::TooLarge, failure.detail});
  }
  // The network's own sentence where the cause is known, curl's text otherwise.
  std::string detail = net::failure_sentence(failure);
  if (detail.empty()) detail = failure.detail;
  switch (failure.kind) {
    case net::Failure::Kind::Network:
    case net::Failure::Kind::Aborted:
      return std::unexpected(HttpFailure{HttpFailure::Kind::BodyFailed, std::move(detail)});
    default:
      return std::unexpected(HttpFailure{HttpFailure::Kind::NoResponse, std::move(detail)});
  }
}

}  // namespace

net::Settings update_client_settings() {
  net::Settings settings;
  settings.connect_timeout = 12s;
  settings.total_timeout = 900s;
  settings.follow_redirects = true;
  settings.check_redirect = [](std::string_view url) { return check_download_url(url); };
  return settings;
}

Fetch update_client_fetch() { return fetch; }

void set_progress_sink(std::function<void(const Json&)> sink) {
  std::lock_guard guard(sink_lock);
  progress_sink = std::move(sink);
}

Updater& process_updater() {
  // Never destroyed: tasks may still run while the process ends.
  static Updater* updater = [] {
    Environment env;
    env.app_data_dir = [] { return platform::app_data_dir(); };
    env.cache_dir = [] { return platform::cache_dir(); };
    env.getenv = [](const char* name) -> std::optional<std::string> {
      const char* value = std::getenv(name);
      if (!value) return std::nullopt;
      // Copied at once, because later changes to the environment may invalidate the pointer.
      return std::string(value);
    };
    env.running_version = identity::kVersion;
    // Environment keeps a bare pointer, so the table must outlive the Updater.
    env.builtin = &assets::builtin_files();
    env.fetch = fetch;
    env.public_key_pem = std::string(update_public_key_pem());
    env.emit_progress = [](const Json& payload) {
      std::function<void(const Json&)> sink;
      {
        // Copied under the lock but called outside it, so a slow sink blocks nobody and a sink may
        // itself call `set_progress_sink` without deadlock.
        std::lock_guard guard(sink_lock);
        sink = progress_sink;
      }
      if (sink) sink(payload);
    };
    env.start_process = platform::start_process;
    env.exit_process = [](int code) { platform::exit_process(code); };
    env.step = at_update_step;
    return new Updater(std::move(env));
  }();
  return *updater;
}

}  // namespace pennark::updater
