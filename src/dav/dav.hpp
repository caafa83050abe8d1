#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "net/net.hpp"

namespace pennark::dav {

// The argument of dav_fetch. Optional texts are nullopt when absent or null.
struct DavRequest {
  std::string method;
  std::string url;
  std::string user;
  std::string password;
  bool insecure = false;
  std::optional<std::string> body;
  std::optional<std::string> body_b64;
  std::optional<std::string> content_type;
  std::optional<std::string> depth;
  std::optional<std::string> mode;
};

struct DavResponse {
  long status = 0;
  bool ok = false;
  std::optional<std::string> text;
  std::optional<std::string> b64;
  std::optional<std::int64_t> length;
};

struct ClientSettings {
  std::chrono::milliseconds connect_timeout{12'000};
  std::chrono::milliseconds total_timeout{300'000};
  // The largest response body read.
  std::uint64_t max_body = net::kDefaultMaxBody;
};

// dav_clients: at most two clients, one per value of `insecure`, each keeping
// its pool of open connections. The lock is held for lookups and insertions
// only, never while a client is made or a request runs.
class DavClients {
 public:
  explicit DavClients(ClientSettings settings = {});
  ~DavClients();
  DavClients(const DavClients&) = delete;
  DavClients& operator=(const DavClients&) = delete;

  std::expected<std::shared_ptr<net::Client>, std::string> client_for(bool insecure);
  const ClientSettings& settings() const { return settings_; }

 private:
  ClientSettings settings_;
  std::mutex lock_;
  std::array<std::shared_ptr<net::Client>, 2> clients_;
};

// The clients of the running host, with the production timeouts.
DavClients& process_dav_clients();

std::expected<DavResponse, std::string> dav_execute(DavClients& clients, DavRequest request);

// What dav_execute and the streamed byte path share: the client, and the
// request with its method, URL, credentials and Depth checked. `finish` adds
// the Content-Type of a body, then fails with the first fault of the URL or a
// header value, or gives the request with its Authorization line.
struct Outgoing {
  std::shared_ptr<net::Client> client;
  net::Request request;
  std::optional<std::string> unbuildable;
  std::string authorization;

  Outgoing() = default;
  Outgoing(Outgoing&&) = default;
  ~Outgoing();
  std::expected<net::Request, std::string> finish(bool has_body, const std::optional<std::string>& content_type);
};
std::expected<Outgoing, std::string> outgoing(DavClients& clients, DavRequest& request);

// "网络错误：{detail}".
std::string network_error(const std::string& detail);

// The user's message for a failure of the HTTPS client.
std::string dav_error_text(const net::Failure& failure);

// "连接正常，{ms} 毫秒" or the failure's message.
std::expected<std::string, std::string> dav_ping(DavClients& clients, const std::string& url, const std::string& user,
                                                 const std::string& password, bool insecure);

// The exact body of the connection test.
inline constexpr std::string_view kPingBody =
    R"(<?xml version="1.0" encoding="utf-8"?><d:propfind xmlns:d="DAV:"><d:prop><d:resourcetype/></d:prop></d:propfind>)";

}  // namespace pennark::dav
