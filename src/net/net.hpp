#pragma once

// The host's one HTTPS client, on libcurl.
//
//   auto client = net::Client::make({.connect_timeout = 12s, .total_timeout = 300s,
//                                    .verify = true, .user_agent = "..."});
//   net::Request request{.method = "GET", .url = url, .headers = {"Depth: 1"}};
//   auto response = (*client)->perform(std::move(request));
//   if (!response) { response.error().kind; response.error().detail; }
//
// - Make one Client per kind of use and keep it: it holds a curl share (DNS
//   cache, TLS sessions) and a pool of idle request handles, each keeping its
//   open connection for the next request. perform() may run on any number of
//   threads at once; it blocks its thread until the exchange ends.
// - Settings are fixed per client: timeouts, certificate verification,
//   redirects (off, or followed with a check of every target URL), the
//   largest body accepted and the User-Agent.
// - The request's body is moved in and sent from where it lies (no copy). A
//   response body is collected into Response::body, or handed chunk by chunk
//   to Request::sink when one is given (downloads to a file).
// - Failures are values: a Kind saying what went wrong for the caller's own
//   message, and curl's one-line description. Every status is a response.
// - No exception ever crosses into curl; a handle whose transfer failed is
//   dropped, never pooled.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pennark::net {

// Well above the largest file a library holds.
inline constexpr std::uint64_t kDefaultMaxBody = std::uint64_t{2} << 30;  // 2 GiB

struct Settings {
  std::chrono::milliseconds connect_timeout{12'000};
  std::chrono::milliseconds total_timeout{300'000};
  bool verify = true;
  bool follow_redirects = false;
  int max_redirects = 10;
  // Asked before each redirect is followed, with the absolute target URL: a
  // refusal text stops the request with Kind::Redirect.
  std::function<std::optional<std::string>(std::string_view url)> check_redirect;
  std::uint64_t max_body = kDefaultMaxBody;
  std::string user_agent;
};

struct Head {
  long status = 0;
  std::optional<std::int64_t> declared_length;
  // The header fields of the final response, names as the server wrote them.
  std::vector<std::pair<std::string, std::string>> fields;
};

struct Request {
  // An HTTP method token, upper case as it is to be sent.
  std::string method = "GET";
  std::string url;
  // Whole header lines, "Name: value"; "Name;" sends an empty value.
  std::vector<std::string> headers;
  // Sent when not empty.
  std::string body;
  // When set, receives the final response's body instead of Response::body;
  // returning false stops the transfer with Kind::Aborted.
  std::function<bool(std::string_view chunk)> sink;
  // When set, the body is read from here instead of `body`, as curl sends
  // it: the bytes written into the buffer, 0 at the end, nothing to stop the
  // transfer with Kind::Aborted (and the reason, when `source_fault` is set).
  std::function<std::optional<std::size_t>(char* buffer, std::size_t size)> source;
  // The length `source` will give, sent as Content-Length; chunked without.
  std::optional<std::uint64_t> source_length;
  // Called once with the final response's head before any of its body
  // reaches `sink`; returning false stops the transfer with Kind::Aborted.
  std::function<bool(const Head& head)> on_head;
};

struct Response {
  long status = 0;
  // The Content-Length of the final response, when it declared one.
  std::optional<std::int64_t> declared_length;
  std::string body;
  // The URL that answered, after any redirects.
  std::string url;
};

struct Failure {
  enum class Kind {
    Setup,        // the client or a handle could not be made or set up
    Unbuildable,  // the URL or a header cannot be sent
    Timeout,      // connect or total timeout, or the system's timed-out error
    Connect,      // name resolution, TCP connect, TLS handshake or certificate
    NotSent,      // the exchange broke before the final response head arrived
    Network,      // anything later: a broken body, a protocol error
    TooLarge,     // the body passed Settings::max_body
    Redirect,     // too many redirects, or a target check_redirect refused
    Aborted,      // the sink asked to stop
  };
  Kind kind;
  std::string detail;  // one line

  // The cause as a person can act on it, where curl's code tells it.
  enum class Cause {
    Other,
    Resolve,      // the host name does not resolve
    Connect,      // no connection could be made (refused, unreachable, TLS handshake)
    Timeout,      // no answer in time
    Certificate,  // the server's certificate is not trusted
    Dropped,      // the connection broke off
  };
  Cause cause = Cause::Other;
};

// The user's sentence for a failure with a known cause, curl's detail after
// it in brackets; empty for Cause::Other (the caller words those itself).
std::string failure_sentence(const Failure& failure);

class Client {
 public:
  static std::expected<std::shared_ptr<Client>, Failure> make(Settings settings);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  std::expected<Response, Failure> perform(Request request);
  const Settings& settings() const { return settings_; }

  // Handles kept idle with their connections, for tests.
  std::size_t idle_handles();

 private:
  struct Share;
  explicit Client(Settings settings);
  void* acquire();
  void release(void* handle, bool reusable);

  Settings settings_;
  std::unique_ptr<Share> share_;
};

// Why curl could not send to this URL (unparsable, not http or https, no
// host, an embedded NUL), or nothing when it can.
std::optional<std::string> url_fault(std::string_view url);

// A field value may hold visible characters, spaces, tabs and bytes from
// 0x80 up; control characters (line breaks above all) are refused.
bool is_header_value(std::string_view value);

// "Name: value", or "Name;" for an empty value (curl drops "Name:").
std::string header_line(std::string_view name, std::string_view value);

}  // namespace pennark::net
