#include "net/net.hpp"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

#ifdef _WIN32
#include <winsock2.h>
#endif

namespace pennark::net {
namespace {

using Kind = Failure::Kind;

std::once_flag curl_ready;
CURLcode curl_init_code = CURLE_OK;

CURLcode ensure_curl_global() {
  std::call_once(curl_ready, [] { curl_init_code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return curl_init_code;
}

// Header lines may carry credentials: their bytes are wiped before they go.
struct SlistDeleter {
  void operator()(curl_slist* list) const {
    for (curl_slist* item = list; item; item = item->next) OPENSSL_cleanse(item->data, std::strlen(item->data));
    curl_slist_free_all(list);
  }
};
struct WipedLines {
  std::vector<std::string>& lines;
  ~WipedLines() {
    for (auto& line : lines) OPENSSL_cleanse(line.data(), line.size());
  }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlText {
  void operator()(char* text) const { curl_free(text); }
};

std::string one_line(std::string text) {
  for (char& c : text) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// The error buffer when curl filled it, otherwise the code's generic text.
std::string curl_detail(CURLcode code, const char* error_buffer) {
  return one_line(error_buffer && error_buffer[0] ? std::string(error_buffer) : std::string(curl_easy_strerror(code)));
}

std::string size_text(std::uint64_t bytes) {
  if (bytes >= (1u << 30) && bytes % (1u << 30) == 0) return std::to_string(bytes >> 30) + " GiB";
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
}

Failure too_large(std::uint64_t limit) {
  return Failure{Failure::Kind::TooLarge, "the response body is larger than the limit of " + size_text(limit)};
}

bool is_connect_failure(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_USE_SSL_FAILED:
      return true;
    default:
      return false;
  }
}

// Failures of the exchange itself: the connection broke, or what came back
// is not an HTTP answer.
bool is_exchange_failure(CURLcode code) {
  switch (code) {
    case CURLE_SEND_ERROR:
    case CURLE_SEND_FAIL_REWIND:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:  // an answer in no HTTP version curl speaks
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
      return true;
    default:
      return false;
  }
}

// The system error curl keeps belongs to socket calls only; for any other
// failure it may be left over from an earlier one.
bool carries_os_error(CURLcode code) {
  return code == CURLE_COULDNT_CONNECT || code == CURLE_SEND_ERROR || code == CURLE_RECV_ERROR;
}

bool is_os_timeout(long os_errno) {
#ifdef _WIN32
  if (os_errno == WSAETIMEDOUT) return true;
#endif
  return os_errno == ETIMEDOUT;
}

Failure::Cause cause_of(CURLcode code, long os_errno, Kind kind) {
  using Cause = Failure::Cause;
  if (kind == Kind::Timeout) return Cause::Timeout;
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return Cause::Resolve;
    case CURLE_COULDNT_CONNECT:
    case CURLE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CIPHER:
    case CURLE_USE_SSL_FAILED:
      return Cause::Connect;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
      return Cause::Certificate;
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    // A streamed body could not be sent again after its connection broke.
    case CURLE_SEND_FAIL_REWIND:
      return Cause::Dropped;
    // A socket error broke it off; without one it is a bad answer (a broken chunk).
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return os_errno != 0 ? Cause::Dropped : Cause::Other;
    default:
      return Cause::Other;
  }
}

Kind classify(CURLcode code, long os_errno, bool head_received) {
  if (code == CURLE_OPERATION_TIMEDOUT || (carries_os_error(code) && is_os_timeout(os_errno))) return Kind::Timeout;
  if (code == CURLE_FILESIZE_EXCEEDED) return Kind::TooLarge;
  if (is_connect_failure(code)) return Kind::Connect;
  if (code == CURLE_TOO_MANY_REDIRECTS) return Kind::Redirect;
  if (code == CURLE_URL_MALFORMAT) return Kind::Unbuildable;
  if (!head_received && is_exchange_failure(code)) return Kind::NotSent;
  return Kind::Network;
}

bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What one transfer's callbacks see. They never throw: a failure is noted
// here and the transfer is stopped by returning a short count.
struct Transfer {
  const Settings* settings = nullptr;
  const Request* request = nullptr;
  CURL* handle = nullptr;
  std::string body;
  std::uint64_t received = 0;
  // The head of the response being read: its status, whether it is complete
  // (interim 1xx heads do not count) and whether it names a Location.
  long status = 0;
  bool head_received = false;
  bool has_location = false;
  // The fields of the head being read, and whether Request::on_head has seen
  // the final one.
  std::vector<std::pair<std::string, std::string>> fields;
  bool head_announced = false;
  std::uint64_t sent = 0;
  // The start of a streamed body, kept so curl can send it again on a new
  // connection when a reused one turns out dead; given up past kReplayLimit.
  std::string replay;
  bool replayable = true;
  std::optional<std::size_t> replaying;  // where in `replay` the next read starts
  std::optional<Failure> stopped;

  bool skipping_body() const { return settings->follow_redirects && is_redirect_status(status) && has_location; }
};

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
    if (c != prefix[i]) return false;
  }
  return true;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* target) noexcept {
  auto* transfer = static_cast<Transfer*>(target);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    const std::size_t space = line.find(' ');
    long status = 0;
    for (std::size_t i = space == std::string_view::npos ? line.size() : space + 1;
         i < line.size() && line[i] >= '0' && line[i] <= '9' && status < 1000; ++i) {
      status = status * 10 + (line[i] - '0');
    }
    transfer->status = status;
    transfer->head_received = false;
    transfer->has_location = false;
    transfer->fields.clear();
  } else if (line == "\r\n" || line == "\n") {
    transfer->head_received = transfer->status >= 200;
  } else {
    if (starts_with_nocase(line, "location:")) transfer->has_location = true;
    if (transfer->request->on_head) {
      if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
          value.remove_suffix(1);
        try {
          transfer->fields.emplace_back(std::string(line.substr(0, colon)), std::string(value));
        } catch (...) {
          transfer->stopped = Failure{Kind::Aborted, "out of memory reading the response head"};
          return 0;
        }
      }
    }
  }
  return size * count;
}

// Hands the final head to Request::on_head once, before any of its body.
bool announce_head(Transfer& transfer) noexcept {
  if (transfer.head_announced || !transfer.request->on_head) return true;
  transfer.head_announced = true;
  try {
    Head head;
    head.status = transfer.status;
    curl_off_t declared = -1;
    if (curl_easy_getinfo(transfer.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) == CURLE_OK &&
        declared >= 0) {
      head.declared_length = static_cast<std::int64_t>(declared);
    }
    head.fields = std::move(transfer.fields);
    if (transfer.request->on_head(head)) return true;
    transfer.stopped = Failure{Kind::Aborted, "the transfer was stopped"};
  } catch (...) {
    transfer.stopped = Failure{Kind::Aborted, "the transfer was stopped"};
  }
  return false;
}

constexpr std::size_t kReplayLimit = std::size_t{8} << 20;

std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* target) noexcept {
  auto* transfer = static_cast<Transfer*>(target);
  try {
    if (transfer->replaying) {
      const std::size_t from = *transfer->replaying;
      const std::size_t step = std::min(size * count, transfer->replay.size() - from);
      std::memcpy(buffer, transfer->replay.data() + from, step);
      transfer->replaying = from + step < transfer->replay.size() ? std::optional(from + step) : std::nullopt;
      transfer->sent += step;
      if (step > 0) return step;
    }
    const auto given = transfer->request->source(buffer, size * count);
    if (given && *given <= size * count) {
      transfer->sent += *given;
      if (transfer->replayable) {
        if (transfer->replay.size() + *given <= kReplayLimit) {
          transfer->replay.append(buffer, *given);
        } else {
          transfer->replayable = false;
          std::string().swap(transfer->replay);
        }
      }
      return *given;
    }
    transfer->stopped = Failure{Kind::Aborted, "the request body could not be read"};
  } catch (...) {
    transfer->stopped = Failure{Kind::Aborted, "the request body could not be read"};
  }
  return CURL_READFUNC_ABORT;
}

// Only back to the start, and only while the bytes sent so far are kept.
int on_seek(void* target, curl_off_t offset, int origin) noexcept {
  auto* transfer = static_cast<Transfer*>(target);
  if (origin != SEEK_SET || offset != 0 || !transfer->replayable) return CURL_SEEKFUNC_CANTSEEK;
  transfer->replaying = transfer->replay.empty() ? std::nullopt : std::optional<std::size_t>(0);
  transfer->sent = 0;
  return CURL_SEEKFUNC_OK;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* target) noexcept {
  auto* transfer = static_cast<Transfer*>(target);
  const std::size_t bytes = size * count;
  if (transfer->skipping_body()) return bytes;
  if (!announce_head(*transfer)) return 0;
  transfer->received += bytes;
  if (transfer->received > transfer->settings->max_body) {
    transfer->stopped = too_large(transfer->settings->max_body);
    return 0;
  }
  try {
    if (transfer->request->sink) {
      if (!transfer->request->sink(std::string_view(data, bytes))) {
        transfer->stopped = Failure{Kind::Aborted, "the transfer was stopped"};
        return 0;
      }
      return bytes;
    }
    if (transfer->body.empty()) {
      // A declared length saves the growing copies of a large body.
      curl_off_t declared = -1;
      if (curl_easy_getinfo(transfer->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) == CURLE_OK &&
          declared > 0) {
        transfer->body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(
            static_cast<std::uint64_t>(declared), std::min<std::uint64_t>(transfer->settings->max_body, 1u << 30))));
      }
    }
    transfer->body.append(data, bytes);
    return bytes;
  } catch (const std::bad_alloc&) {
    transfer->stopped = Failure{
        Kind::TooLarge, "out of memory for a response body of " + std::to_string(transfer->received) + " bytes"};
  } catch (const std::exception& e) {
    transfer->stopped = Failure{Kind::Aborted, std::string("the transfer was stopped: ") + e.what()};
  } catch (...) {
    transfer->stopped = Failure{Kind::Aborted, "the transfer was stopped"};
  }
  return 0;
}

class Options {
 public:
  explicit Options(CURL* handle) : handle_(handle) {}

  template <typename T>
  Options& set(CURLoption option, T value) {
    if (code_ == CURLE_OK) code_ = curl_easy_setopt(handle_, option, value);
    return *this;
  }
  CURLcode code() const { return code_; }

 private:
  CURL* handle_;
  CURLcode code_ = CURLE_OK;
};

// Sets the method and body of one hop.
void set_method(Options& options, const std::string& method, const Request& request, Transfer& transfer) {
  const std::string& body = request.body;
  if (request.source) {
    options.set(CURLOPT_NOBODY, 0L)
        .set(CURLOPT_UPLOAD, 1L)
        .set(CURLOPT_READFUNCTION, &on_read)
        .set(CURLOPT_READDATA, static_cast<void*>(&transfer))
        .set(CURLOPT_SEEKFUNCTION, &on_seek)
        .set(CURLOPT_SEEKDATA, static_cast<void*>(&transfer))
        .set(CURLOPT_INFILESIZE_LARGE,
             request.source_length ? static_cast<curl_off_t>(*request.source_length) : curl_off_t{-1})
        .set(CURLOPT_CUSTOMREQUEST, method.c_str());
    return;
  }
  options.set(CURLOPT_UPLOAD, 0L);
  if (method == "GET" && body.empty()) {
    options.set(CURLOPT_HTTPGET, 1L).set(CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr));
  } else if (method == "HEAD" && body.empty()) {
    // A HEAD answer has no body; curl must not wait for one.
    options.set(CURLOPT_NOBODY, 1L);
  } else {
    options.set(CURLOPT_NOBODY, 0L).set(CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (!body.empty()) {
    options.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()))
        .set(CURLOPT_POSTFIELDS, body.data())
        .set(CURLOPT_CUSTOMREQUEST, method.c_str());
  }
}

}  // namespace

struct Client::Share {
  CURLSH* handle = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::mutex idle_lock;
  std::vector<CURL*> idle;

  ~Share() {
    for (CURL* easy : idle) curl_easy_cleanup(easy);
    if (handle) curl_share_cleanup(handle);
  }
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Share*>(self)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) { static_cast<Share*>(self)->locks[data].unlock(); }
};

// Overlapping requests each hold a connection; the pool keeps up to this
// many open instead of curl's default of five.
constexpr std::size_t kIdleHandles = 32;

Client::Client(Settings settings) : settings_(std::move(settings)), share_(std::make_unique<Share>()) {}
Client::~Client() = default;

std::expected<std::shared_ptr<Client>, Failure> Client::make(Settings settings) {
  if (const CURLcode code = ensure_curl_global(); code != CURLE_OK) {
    return std::unexpected(Failure{Kind::Setup, curl_easy_strerror(code)});
  }
  std::shared_ptr<Client> client(new Client(std::move(settings)));
  Share& share = *client->share_;
  share.handle = curl_share_init();
  if (!share.handle) return std::unexpected(Failure{Kind::Setup, "curl_share_init failed"});
  CURLSHcode code = CURLSHE_OK;
  const auto set = [&](CURLSHoption option, auto value) {
    if (code == CURLSHE_OK) code = curl_share_setopt(share.handle, option, value);
  };
  // Connections are not shared: curl does not support that between
  // concurrent threads. Each pooled handle keeps its own.
  set(CURLSHOPT_USERDATA, static_cast<void*>(&share));
  set(CURLSHOPT_LOCKFUNC, &Share::lock);
  set(CURLSHOPT_UNLOCKFUNC, &Share::unlock);
  set(CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  set(CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  if (code != CURLSHE_OK) return std::unexpected(Failure{Kind::Setup, curl_share_strerror(code)});
  return client;
}

// The idle handle used last (its connection the likeliest to be open) or a new one.
void* Client::acquire() {
  {
    std::lock_guard guard(share_->idle_lock);
    if (!share_->idle.empty()) {
      CURL* handle = share_->idle.back();
      share_->idle.pop_back();
      return handle;
    }
  }
  return curl_easy_init();
}

// A handle whose transfer completed goes back with its options cleared and
// its connection open; one whose transfer failed, or beyond the pool's size,
// is closed.
void Client::release(void* raw, bool reusable) {
  CURL* handle = static_cast<CURL*>(raw);
  if (reusable) {
    curl_easy_reset(handle);
    std::lock_guard guard(share_->idle_lock);
    if (share_->idle.size() < kIdleHandles) {
      share_->idle.push_back(handle);
      return;
    }
  }
  curl_easy_cleanup(handle);
}

std::size_t Client::idle_handles() {
  std::lock_guard guard(share_->idle_lock);
  return share_->idle.size();
}

std::expected<Response, Failure> Client::perform(Request request) {
  if (auto fault = url_fault(request.url)) return std::unexpected(Failure{Kind::Unbuildable, *fault});

  const WipedLines wiped{request.headers};
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& line : request.headers) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (!grown) return std::unexpected(Failure{Kind::Setup, "out of memory building the headers"});
    (void)headers.release();
    headers.reset(grown);
  }
  // Servers that ignore "Expect: 100-continue" would stall every upload.
  if (curl_slist* grown = curl_slist_append(headers.get(), "Expect:")) {
    (void)headers.release();
    headers.reset(grown);
  }

  char error_buffer[CURL_ERROR_SIZE] = {};
  Transfer transfer;
  transfer.settings = &settings_;
  transfer.request = &request;

  // Declared last but for the lease, so the handle lets go of everything above first.
  struct Lease {
    Client& client;
    CURL* handle;
    bool reusable = false;
    ~Lease() {
      if (handle) client.release(handle, reusable);
    }
  } lease{*this, static_cast<CURL*>(acquire())};
  CURL* easy = lease.handle;
  if (!easy) return std::unexpected(Failure{Kind::Setup, "curl_easy_init failed"});
  transfer.handle = easy;

  Options options(easy);
  options.set(CURLOPT_ERRORBUFFER, error_buffer)
      .set(CURLOPT_SHARE, share_->handle)
      .set(CURLOPT_NOSIGNAL, 1L)
      // Each pooled handle keeps the one connection it used last.
      .set(CURLOPT_MAXCONNECTS, 1L)
      .set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connect_timeout.count()))
      .set(CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.total_timeout.count()))
      .set(CURLOPT_SSL_VERIFYPEER, settings_.verify ? 1L : 0L)
      .set(CURLOPT_SSL_VERIFYHOST, settings_.verify ? 2L : 0L)
      // Only the web's own schemes: no file://, ftp:// or others.
      .set(CURLOPT_PROTOCOLS_STR, "http,https")
      .set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https")
      // Redirects are followed here, one hop at a time, so each target is checked.
      .set(CURLOPT_FOLLOWLOCATION, 0L)
      .set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(std::min<std::uint64_t>(settings_.max_body, INT64_MAX)))
      .set(CURLOPT_HTTPHEADER, headers.get())
      .set(CURLOPT_WRITEFUNCTION, &on_body)
      .set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer))
      .set(CURLOPT_HEADERFUNCTION, &on_header)
      .set(CURLOPT_HEADERDATA, static_cast<void*>(&transfer))
      // A proxy's answer to CONNECT is not the server's response head.
      .set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (!settings_.user_agent.empty()) options.set(CURLOPT_USERAGENT, settings_.user_agent.c_str());
  if (options.code() != CURLE_OK)
    return std::unexpected(Failure{Kind::Setup, curl_detail(options.code(), error_buffer)});

  std::string url = request.url;
  std::string method = request.method;
  for (int hop = 0;; ++hop) {
    Options step(easy);
    step.set(CURLOPT_URL, url.c_str());
    set_method(step, method, request, transfer);
    if (step.code() != CURLE_OK) return std::unexpected(Failure{Kind::Setup, curl_detail(step.code(), error_buffer)});

    error_buffer[0] = '\0';
    transfer.body.clear();
    transfer.received = 0;
    transfer.status = 0;
    transfer.head_received = false;
    transfer.has_location = false;
    transfer.fields.clear();
    const CURLcode performed = curl_easy_perform(easy);
    if (transfer.stopped) return std::unexpected(*transfer.stopped);
    if (performed == CURLE_FILESIZE_EXCEEDED) return std::unexpected(too_large(settings_.max_body));
    if (performed != CURLE_OK) {
      long os_errno = 0;
      if (carries_os_error(performed)) curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
      const Kind kind = classify(performed, os_errno, transfer.head_received);
      return std::unexpected(Failure{kind, curl_detail(performed, error_buffer), cause_of(performed, os_errno, kind)});
    }

    Response response;
    if (const CURLcode code = curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response.status); code != CURLE_OK) {
      return std::unexpected(Failure{Kind::Network, curl_detail(code, error_buffer)});
    }
    char* target = nullptr;
    if (settings_.follow_redirects && is_redirect_status(response.status) &&
        curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &target) == CURLE_OK && target) {
      if (hop >= settings_.max_redirects) {
        return std::unexpected(Failure{Kind::Redirect, "more than " + std::to_string(settings_.max_redirects) +
                                                           " redirects, the last to " + target});
      }
      std::string next(target);
      if (auto fault = url_fault(next))
        return std::unexpected(Failure{Kind::Redirect, "redirect to " + next + ": " + *fault});
      if (settings_.check_redirect) {
        if (auto refusal = settings_.check_redirect(next)) return std::unexpected(Failure{Kind::Redirect, *refusal});
      }
      // As browsers do: a 303, or a 301/302 answering a POST, continues as a GET.
      if (response.status == 303 || (method == "POST" && response.status != 307 && response.status != 308)) {
        method = method == "HEAD" ? "HEAD" : "GET";
        request.body.clear();
        request.source = nullptr;
        step.set(CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr)).set(CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
      }
      url = std::move(next);
      continue;
    }

    // A body-less answer still has its head.
    if (!announce_head(transfer)) return std::unexpected(*transfer.stopped);
    curl_off_t declared = -1;
    if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) == CURLE_OK && declared >= 0) {
      response.declared_length = static_cast<std::int64_t>(declared);
    }
    response.body = std::move(transfer.body);
    response.url = std::move(url);
    lease.reusable = true;
    return response;
  }
}

std::optional<std::string> url_fault(std::string_view url) {
  // curl would read the URL only up to the NUL: another resource.
  if (url.find('\0') != std::string_view::npos) return "invalid URL: contains a NUL character";
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed) return "out of memory parsing the URL";
  const std::string text(url);
  if (const CURLUcode code = curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0); code != CURLUE_OK) {
    return std::string("invalid URL: ") + curl_url_strerror(code);
  }
  char* scheme = nullptr;
  const CURLUcode code_scheme = curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0);
  std::unique_ptr<char, CurlText> scheme_text(scheme);
  char* host = nullptr;
  const CURLUcode code_host = curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0);
  std::unique_ptr<char, CurlText> host_text(host);
  // Refused here as well as by curl, whose refusal of a scheme reads the same
  // as a server's answer in an unknown protocol.
  const std::string_view scheme_name = code_scheme == CURLUE_OK && scheme ? scheme : "";
  if (scheme_name != "http" && scheme_name != "https") {
    return "invalid URL: unsupported scheme \"" + std::string(scheme_name) + "\"";
  }
  if (code_host != CURLUE_OK || !host || !host[0]) return "invalid URL: no host";
  return std::nullopt;
}

bool is_header_value(std::string_view value) {
  for (const char ch : value) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

std::string header_line(std::string_view name, std::string_view value) {
  if (value.empty()) return std::string(name) + ";";
  return std::string(name) + ": " + std::string(value);
}

std::string failure_sentence(const Failure& failure) {
  using Cause = Failure::Cause;
  const char* sentence = nullptr;
  switch (failure.cause) {
    case Cause::Resolve:
      sentence = "找不到这个地址上的设备，检查网络和地址是否写对";
      break;
    case Cause::Connect:
      sentence = "连不上这个地址，检查对方是否开着、地址和端口是否正确";
      break;
    case Cause::Timeout:
      sentence = "等了太久没有回应，网络可能太慢或对方正忙";
      break;
    case Cause::Certificate:
      sentence = "对方的安全证书不受信任";
      break;
    case Cause::Dropped:
      sentence = "连接中途断开了";
      break;
    case Cause::Other:
      return {};
  }
  return std::string(sentence) + "（" + failure.detail + "）";
}

}  // namespace pennark::net
