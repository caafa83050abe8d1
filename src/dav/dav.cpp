/*
 * Sends WebDAV requests over shared HTTPS clients and turns failures into messages for the user.
 * dav_execute has outgoing pick the client and check the method, decodes the body, lets
 * Outgoing::finish complete the headers, then performs the request and shapes the answer. dav_ping
 * is a small PROPFIND sent down that same path. The state shared between calls is the pair of
 * clients in DavClients, guarded by its lock. finish comes after outgoing and can be used once,
 * because it moves the request out.
 */
#include "dav/dav.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <mutex>
#include <string_view>
#include <vector>

#include "dav/codec.hpp"
#include "net/net.hpp"

namespace pennark::dav {

namespace {

constexpr const char* kUserAgent = "Pennark/0.1 (Windows)";

const std::string kInitFailed = "无法初始化网络：";

// A string whose bytes are wiped when it goes, for anything carrying the password.
struct SecretText {
  std::string value;
  ~SecretText() {
    // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about
    // to be freed.
    if (!value.empty()) OPENSSL_cleanse(value.data(), value.size());
  }
};

}  // namespace

// The detail may hold any bytes; utf8_lossy makes it valid UTF-8 and leaves text that is already
// valid unchanged, so passing a cleaned detail here does no harm.
std::string network_error(const std::string& detail) { return "网络错误：" + utf8_lossy(detail); }

// Turns a failure of the HTTPS client into the user's message.
std::string dav_error_text(const net::Failure& failure) {
  using Kind = net::Failure::Kind;
  const std::string detail = utf8_lossy(failure.detail);
  // Comes before the general test of the cause, which would also match a certificate failure but
  // lacks the hint about allowing self-signed certificates.
  if (failure.cause == net::Failure::Cause::Certificate) {
    return net::failure_sentence({failure.kind, detail, failure.cause}) + "。内网 NAS 的自签证书可以勾选“允许自签证书”";
  }
  // A specific cause says more than the kind, so the kind decides the message only when the cause
  // is Other.
  if (failure.cause != net::Failure::Cause::Other) return net::failure_sentence({failure.kind, detail, failure.cause});
  switch (failure.kind) {
    case Kind::Setup:
      return kInitFailed + detail;
    case Kind::NotSent:
      return "请求没发出去：" + detail;
    default:
      return network_error(detail);
  }
}

namespace {

// Full Unicode upper-casing followed by the token check. Only ASCII can be a
// token character, so a non-ASCII character survives only when its upper
// case is made of ASCII letters (ß → SS, ﬁ → FI, ı → I, ...).
std::optional<std::string> method_token(std::string_view method) {
  static constexpr std::string_view kTokenMarks = "!#$%&'*+-.^_`|~";
  std::string out;
  for (std::size_t i = 0; i < method.size();) {
    const unsigned char c = static_cast<unsigned char>(method[i]);
    if (c < 0x80) {
      const bool token = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                         kTokenMarks.find(static_cast<char>(c)) != std::string_view::npos;
      if (!token) return std::nullopt;
      // Plain arithmetic keeps the result independent of the locale: "propfind" becomes
      // "PROPFIND".
      out += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
      ++i;
      continue;
    }
    struct Fold {
      std::string_view utf8;
      std::string_view upper;
    };
    // Each key is one complete UTF-8 character, so none is the start of another and the order of
    // the entries does not matter.
    static constexpr Fold kFolds[] = {
        {"\xC3\x9F", "SS"},     {"\xC4\xB1", "I"},      {"\xC5\xBF", "S"},       {"\xEF\xAC\x80", "FF"},
        {"\xEF\xAC\x81", "FI"}, {"\xEF\xAC\x82", "FL"}, {"\xEF\xAC\x83", "FFI"}, {"\xEF\xAC\x84", "FFL"},
        {"\xEF\xAC\x85", "ST"}, {"\xEF\xAC\x86", "ST"},
    };
    bool folded = false;
    for (const auto& fold : kFolds) {
      // A match moves on by the length of the key, not of its replacement: C3 9F skips two bytes,
      // EF AC 83 skips three and adds "FFI".
      if (method.substr(i).starts_with(fold.utf8)) {
        out += fold.upper;
        i += fold.utf8.size();
        folded = true;
        break;
      }
    }
    if (!folded) return std::nullopt;
  }
  // An empty method would otherwise pass, as the loop has nothing to refuse.
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

// Makes no client yet; client_for does so on the first use of each kind.
DavClients::DavClients(ClientSettings settings) : settings_(settings) {}
DavClients::~DavClients() = default;

// Insecure and verifying requests never share a client, so a connection opened without certificate
// checks cannot serve a request that wants them.
std::expected<std::shared_ptr<net::Client>, std::string> DavClients::client_for(bool insecure) {
  const std::size_t slot = insecure ? 1 : 0;
  {
    std::lock_guard guard(lock_);
    if (clients_[slot]) return clients_[slot];
  }
  net::Settings settings;
  settings.connect_timeout = settings_.connect_timeout;
  settings.total_timeout = settings_.total_timeout;
  settings.verify = !insecure;
  settings.max_body = settings_.max_body;
  settings.user_agent = kUserAgent;
  auto made = net::Client::make(std::move(settings));
  // A failure is not stored, so the next call tries again.
  if (!made) return std::unexpected(dav_error_text(made.error()));
  std::lock_guard guard(lock_);
  // Two first uses at once: the one stored first is kept, with its pool.
  if (!clients_[slot]) clients_[slot] = *made;
  // The caller shares ownership of the client. A client that lost the race is let go with `made`,
  // which is destroyed after the guard and so outside the lock.
  return clients_[slot];
}

// C++ runs the static's initialiser once, even when several threads make the first call together.
DavClients& process_dav_clients() {
  // Never destroyed: tasks may still hold clients while the process ends.
  static DavClients* clients = new DavClients(ClientSettings{});
  return *clients;
}

// Wipes the line when finish was not reached or failed; after a successful finish it is empty and
// there is nothing to do.
Outgoing::~Outgoing() {
  if (!authorization.empty()) OPENSSL_cleanse(authorization.data(), authorization.size());
}

// Moves the URL out of `request` but leaves body, content type and mode for the caller. A client
// or method failure returns at once, while a bad URL or Depth is only noted in `unbuildable`.
std::expected<Outgoing, std::string> outgoing(DavClients& clients, DavRequest& request) {
  Outgoing out;
  auto client = clients.client_for(request.insecure);
  if (!client) return std::unexpected(client.error());
  out.client = std::move(*client);

  const auto method = method_token(request.method);
  if (!method) return std::unexpected("不支持的请求方法：" + utf8_lossy(request.method));

  // Faults in the URL or a header value fail later, once the body is known
  // to be well encoded, as an unbuildable request.
  out.unbuildable = net::url_fault(request.url);
  out.request.method = *method;
  // The move has to follow url_fault, which reads the same string.
  out.request.url = std::move(request.url);
  // Without a user no Authorization line is made, even if a password is given. "u" and "p" give
  // "Basic dTpw", the base64 of "u:p".
  if (!request.user.empty()) {
    SecretText credentials{request.user + ":" + request.password};
    out.authorization = "Authorization: Basic " + base64_encode(credentials.value);
  }
  if (request.depth) {
    if (!net::is_header_value(*request.depth)) {
      // The first fault wins: one already found in the URL is kept.
      if (!out.unbuildable) out.unbuildable = "invalid value for header Depth";
    } else {
      out.request.headers.push_back(net::header_line("Depth", *request.depth));
    }
  }
  return out;
}

// Without a body the content type is neither sent nor checked.
std::expected<net::Request, std::string> Outgoing::finish(bool has_body,
                                                          const std::optional<std::string>& content_type) {
  if (has_body) {
    const std::string type = content_type.value_or("application/octet-stream");
    if (!net::is_header_value(type)) {
      if (!unbuildable) unbuildable = "invalid value for header Content-Type";
    } else {
      request.headers.push_back(net::header_line("Content-Type", type));
    }
  }
  if (unbuildable) return std::unexpected(network_error(*unbuildable));
  if (!authorization.empty()) request.headers.insert(request.headers.begin(), std::move(authorization));
  // A moved-from string has no specified content, so it is cleared for the destructor's test.
  authorization.clear();
  return std::move(request);
}

std::expected<DavResponse, std::string> dav_execute(DavClients& clients, DavRequest request) {
  auto prepared = outgoing(clients, request);
  if (!prepared) return std::unexpected(prepared.error());

  std::string body;
  // body_b64 takes precedence: when both are set, body is ignored. A decoding fault is reported
  // before any fault noted by outgoing.
  if (request.body_b64) {
    auto decoded = base64_decode(*request.body_b64);
    if (!decoded) return std::unexpected("上传内容编码有误：" + decoded.error());
    // The text goes before the request is sent: only the bytes stay.
    std::string().swap(*request.body_b64);
    body = std::move(*decoded);
  } else if (request.body) {
    body = std::move(*request.body);
  }

  // Goes by the decoded bytes, so a body that is present but empty is sent without Content-Type.
  auto out = prepared->finish(!body.empty(), request.content_type);
  if (!out) return std::unexpected(out.error());
  out->body = std::move(body);
  auto performed = prepared->client->perform(std::move(*out));
  if (!performed) return std::unexpected(dav_error_text(performed.error()));

  DavResponse response;
  response.status = performed->status;
  // Any status the server gives is a result, not an error: a 404 returns a DavResponse with ok
  // false.
  response.ok = response.status >= 200 && response.status <= 299;
  response.length = performed->declared_length;
  // Just one of b64 and text is set. Any mode other than "bytes", or none, gives text, where
  // invalid UTF-8 is replaced and the original bytes are lost.
  if (request.mode && *request.mode == "bytes") {
    response.b64 = base64_encode(performed->body);
  } else {
    response.text = utf8_lossy(performed->body);
  }
  return response;
}

namespace {

// The ping tests a folder, and WebDAV servers expect a folder's URL to end in
// "/": Apache with mod_dir answers 301 to one without.
std::string folder_url(const std::string& url) {
  // npos is the largest size_t, so min gives the earlier mark, or npos when there is neither.
  const std::size_t path_end = std::min(url.find('?'), url.find('#'));
  const std::size_t end = path_end == std::string::npos ? url.size() : path_end;
  // Text without "://" is passed on as it is, so url_fault judges what was entered.
  if (url.find("://") == std::string::npos || (end > 0 && url[end - 1] == '/')) return url;
  std::string out = url;
  out.insert(end, "/");
  return out;
}

}  // namespace

std::expected<std::string, std::string> dav_ping(DavClients& clients, const std::string& url, const std::string& user,
                                                 const std::string& password, bool insecure) {
  // The steady clock is not moved by changes to the system time. The span includes making the
  // client if this is its first use.
  const auto started = std::chrono::steady_clock::now();
  DavRequest request;
  request.method = "PROPFIND";
  request.url = folder_url(url);
  request.user = user;
  request.password = password;
  request.insecure = insecure;
  request.body = std::string(kPingBody);
  request.content_type = "application/xml; charset=utf-8";
  // Depth 0 asks about the folder itself and not its contents, which keeps the answer small.
  request.depth = "0";
  request.mode = "text";
  auto response = dav_execute(clients, std::move(request));
  if (!response) return std::unexpected(response.error());
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  if (response->status == 207 || response->ok) return "连接正常，" + std::to_string(elapsed.count()) + " 毫秒";
  // Here a status such as 401 does become an error, although dav_execute returned it as a
  // response.
  return std::unexpected("NAS 返回了 " + std::to_string(response->status));
}

}  // namespace pennark::dav
