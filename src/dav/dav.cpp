#include "dav/dav.hpp"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

#include "dav/codec.hpp"

namespace pennark::dav {

// One shared HTTPS client. Its request handles are pooled: an idle handle
// keeps its open connection, so the next request reuses it. A curl share
// holds the DNS cache and TLS sessions; connections are not put in the share
// because curl does not support sharing them between concurrent threads.
class DavClient {
 public:
  static std::expected<std::shared_ptr<DavClient>, std::string> make(bool insecure, const ClientSettings& settings);

  ~DavClient() {
    for (CURL* handle : idle_) curl_easy_cleanup(handle);
    if (share_) curl_share_cleanup(share_);
  }
  DavClient(const DavClient&) = delete;
  DavClient& operator=(const DavClient&) = delete;

  bool insecure() const { return insecure_; }
  const ClientSettings& settings() const { return settings_; }
  CURLSH* share() const { return share_; }

  // An idle handle (the one used last, whose connection is the likeliest to
  // be open) or a new one; nullptr when curl cannot make one.
  CURL* acquire() {
    {
      std::lock_guard guard(idle_lock_);
      if (!idle_.empty()) {
        CURL* handle = idle_.back();
        idle_.pop_back();
        return handle;
      }
    }
    return curl_easy_init();
  }

  // Takes a handle back with its options cleared, so that nothing of the
  // last request (headers, body, buffers) stays pointed at; its connection
  // stays open. Beyond the pool's size the handle and its connection go.
  void release(CURL* handle) {
    curl_easy_reset(handle);
    {
      std::lock_guard guard(idle_lock_);
      if (idle_.size() < kIdleHandles) {
        idle_.push_back(handle);
        return;
      }
    }
    curl_easy_cleanup(handle);
  }

 private:
  // Overlapping tasks each hold a connection; the pool keeps up to this
  // many open instead of curl's default of five.
  static constexpr std::size_t kIdleHandles = 32;

  DavClient(bool insecure, const ClientSettings& settings) : insecure_(insecure), settings_(settings) {}

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<DavClient*>(self)->locks_[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) { static_cast<DavClient*>(self)->locks_[data].unlock(); }

  bool insecure_;
  ClientSettings settings_;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  std::mutex idle_lock_;
  std::vector<CURL*> idle_;
};

namespace {

constexpr const char* kUserAgent = "Pennark/0.1 (Windows)";

const std::string kInitFailed = "无法初始化网络：";
const std::string kTimeout = "请求超时，NAS 可能正忙或网络太慢";

std::once_flag curl_ready;
CURLcode curl_init_code = CURLE_OK;

CURLcode ensure_curl_global() {
  std::call_once(curl_ready, [] { curl_init_code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return curl_init_code;
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlText {
  void operator()(char* text) const { curl_free(text); }
};

using Slist = std::unique_ptr<curl_slist, SlistDeleter>;
using Url = std::unique_ptr<CURLU, UrlDeleter>;

// A string whose bytes are wiped when it goes, for anything carrying the password.
struct SecretText {
  std::string value;
  ~SecretText() {
    if (!value.empty()) OPENSSL_cleanse(value.data(), value.size());
  }
};

std::string one_line(std::string text) {
  for (char& c : text) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// The client's own one-line description: the error buffer when curl filled
// it, otherwise the code's generic text.
std::string curl_detail(CURLcode code, const char* error_buffer) {
  std::string detail = error_buffer && error_buffer[0] ? std::string(error_buffer) : std::string(curl_easy_strerror(code));
  return one_line(utf8_lossy(detail));
}

// A handle of a client's pool for the length of one request.
class Lease {
 public:
  explicit Lease(std::shared_ptr<DavClient> client) : client_(std::move(client)), handle_(client_->acquire()) {}
  ~Lease() {
    if (handle_) client_->release(handle_);
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  CURL* get() const { return handle_; }

 private:
  std::shared_ptr<DavClient> client_;
  CURL* handle_;
};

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
// is not an HTTP answer. Before the response head is complete they mean the
// request did not go through; afterwards they are body read failures.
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

bool is_os_timeout(long os_errno) {
#ifdef _WIN32
  if (os_errno == WSAETIMEDOUT) return true;
#endif
  return os_errno == ETIMEDOUT;
}

// Turns a failure of the HTTPS client into the user's message.
std::string dav_error_text(CURLcode code, const char* error_buffer, long os_errno, bool head_received) {
  if (code == CURLE_OPERATION_TIMEDOUT || is_os_timeout(os_errno)) return kTimeout;
  const std::string detail = curl_detail(code, error_buffer);
  if (is_connect_failure(code)) {
    return "连不上这个地址（" + detail + "）。确认电脑和 NAS 在同一个局域网，地址和端口是否正确";
  }
  if (!head_received && is_exchange_failure(code)) return "请求没发出去：" + detail;
  return "网络错误：" + detail;
}

// Notes when the final response head has ended: the status line of each
// block gives its code, and an empty line ends the block. Interim 1xx heads
// do not count.
struct HeadWatch {
  long status = 0;
  bool received = false;
};

std::size_t watch_head(char* data, std::size_t size, std::size_t count, void* target) {
  auto* watch = static_cast<HeadWatch*>(target);
  const std::string_view line(data, size * count);
  if (watch->received) return size * count;
  if (line.starts_with("HTTP/")) {
    const std::size_t space = line.find(' ');
    long status = 0;
    for (std::size_t i = space == std::string_view::npos ? line.size() : space + 1;
         i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
      status = status * 10 + (line[i] - '0');
    }
    watch->status = status;
  } else if (line == "\r\n" || line == "\n") {
    watch->received = watch->status >= 200;
  }
  return size * count;
}

std::string network_error(const std::string& detail) { return "网络错误：" + detail; }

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
      out += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
      ++i;
      continue;
    }
    struct Fold {
      std::string_view utf8;
      std::string_view upper;
    };
    static constexpr Fold kFolds[] = {
        {"\xC3\x9F", "SS"},     {"\xC4\xB1", "I"},      {"\xC5\xBF", "S"},      {"\xEF\xAC\x80", "FF"},
        {"\xEF\xAC\x81", "FI"}, {"\xEF\xAC\x82", "FL"}, {"\xEF\xAC\x83", "FFI"}, {"\xEF\xAC\x84", "FFL"},
        {"\xEF\xAC\x85", "ST"}, {"\xEF\xAC\x86", "ST"},
    };
    bool folded = false;
    for (const auto& fold : kFolds) {
      if (method.substr(i).starts_with(fold.utf8)) {
        out += fold.upper;
        i += fold.utf8.size();
        folded = true;
        break;
      }
    }
    if (!folded) return std::nullopt;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// A field value may hold visible characters, spaces, tabs and bytes from
// 0x80 up; control characters (line breaks above all) are refused.
bool is_header_value(std::string_view value) {
  for (const char ch : value) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

// curl drops a header written "Name:" with nothing after it; "Name;" sends
// it with an empty value.
std::string header_line(std::string_view name, std::string_view value) {
  if (value.empty()) return std::string(name) + ";";
  return std::string(name) + ": " + std::string(value);
}

std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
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

// The fixed settings of a client, applied to each of its request handles.
CURLcode apply_client_settings(CURL* handle, const DavClient& client, char* error_buffer) {
  const bool verify = !client.insecure();
  Options options(handle);
  options.set(CURLOPT_ERRORBUFFER, error_buffer)
      .set(CURLOPT_SHARE, client.share())
      .set(CURLOPT_NOSIGNAL, 1L)
      // Each pooled handle keeps the one connection it used last.
      .set(CURLOPT_MAXCONNECTS, 1L)
      .set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(client.settings().connect_timeout.count()))
      .set(CURLOPT_TIMEOUT_MS, static_cast<long>(client.settings().total_timeout.count()))
      .set(CURLOPT_SSL_VERIFYPEER, verify ? 1L : 0L)
      .set(CURLOPT_SSL_VERIFYHOST, verify ? 2L : 0L)
      // The proxy carries WebDAV only: no file://, ftp:// or other schemes.
      .set(CURLOPT_PROTOCOLS_STR, "http,https")
      .set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https")
      .set(CURLOPT_USERAGENT, kUserAgent);
  return options.code();
}

}  // namespace

std::expected<std::shared_ptr<DavClient>, std::string> DavClient::make(bool insecure, const ClientSettings& settings) {
  if (const CURLcode code = ensure_curl_global(); code != CURLE_OK) {
    return std::unexpected(kInitFailed + curl_easy_strerror(code));
  }
  std::shared_ptr<DavClient> client(new DavClient(insecure, settings));
  client->share_ = curl_share_init();
  if (!client->share_) return std::unexpected(kInitFailed + "curl_share_init failed");
  CURLSHcode code = CURLSHE_OK;
  const auto share = [&](CURLSHoption option, auto value) {
    if (code == CURLSHE_OK) code = curl_share_setopt(client->share_, option, value);
  };
  share(CURLSHOPT_USERDATA, static_cast<void*>(client.get()));
  share(CURLSHOPT_LOCKFUNC, &DavClient::lock);
  share(CURLSHOPT_UNLOCKFUNC, &DavClient::unlock);
  share(CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  share(CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  if (code != CURLSHE_OK) return std::unexpected(kInitFailed + curl_share_strerror(code));
  return client;
}

DavClients::DavClients(ClientSettings settings) : settings_(settings) {}
DavClients::~DavClients() = default;

std::expected<std::shared_ptr<DavClient>, std::string> DavClients::client_for(bool insecure) {
  const std::size_t slot = insecure ? 1 : 0;
  {
    std::lock_guard guard(lock_);
    if (clients_[slot]) return clients_[slot];
  }
  auto made = DavClient::make(insecure, settings_);
  if (!made) return made;
  std::lock_guard guard(lock_);
  clients_[slot] = *made;
  return made;
}

DavClients& process_dav_clients() {
  // Never destroyed: tasks may still hold clients while the process ends.
  static DavClients* clients = new DavClients(ClientSettings{});
  return *clients;
}

std::expected<DavResponse, std::string> dav_execute(DavClients& clients, const DavRequest& request) {
  auto client = clients.client_for(request.insecure);
  if (!client) return std::unexpected(client.error());

  const auto method = method_token(request.method);
  if (!method) return std::unexpected("不支持的请求方法：" + utf8_lossy(request.method));

  // Faults in the URL or a header value fail later, once the body is known
  // to be well encoded, as an unbuildable request.
  std::optional<std::string> unbuildable;
  Url url(curl_url());
  if (!url) return std::unexpected(kInitFailed + "curl_url failed");
  if (request.url.find('\0') != std::string::npos) {
    // curl would read the URL only up to the NUL: another resource.
    unbuildable = "invalid URL: contains a NUL character";
  } else if (const CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, request.url.c_str(), 0);
             code != CURLUE_OK) {
    unbuildable = std::string("invalid URL: ") + curl_url_strerror(code);
  } else {
    char* scheme = nullptr;
    const CURLUcode code_scheme = curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0);
    std::unique_ptr<char, CurlText> scheme_text(scheme);
    char* host = nullptr;
    const CURLUcode code_host = curl_url_get(url.get(), CURLUPART_HOST, &host, 0);
    std::unique_ptr<char, CurlText> host_text(host);
    // Refused here as well as by curl, whose refusal of a scheme reads the
    // same as a server's answer in an unknown protocol.
    const std::string_view scheme_name = code_scheme == CURLUE_OK && scheme ? scheme : "";
    if (scheme_name != "http" && scheme_name != "https") {
      unbuildable = "invalid URL: unsupported scheme \"" + std::string(scheme_name) + "\"";
    } else if (code_host != CURLUE_OK || !host || !host[0]) {
      unbuildable = "invalid URL: no host";
    }
  }

  Slist headers;
  std::vector<std::string> lines;
  SecretText authorization;
  if (!request.user.empty()) {
    SecretText credentials{request.user + ":" + request.password};
    authorization.value = "Authorization: Basic " + base64_encode(credentials.value);
  }
  if (request.depth) {
    if (!is_header_value(*request.depth)) {
      if (!unbuildable) unbuildable = "invalid value for header Depth";
    } else {
      lines.push_back(header_line("Depth", *request.depth));
    }
  }

  std::string body;
  if (request.body_b64) {
    auto decoded = base64_decode(*request.body_b64);
    if (!decoded) return std::unexpected("上传内容编码有误：" + decoded.error());
    body = std::move(*decoded);
  } else if (request.body) {
    body = *request.body;
  }

  if (!body.empty()) {
    const std::string content_type = request.content_type.value_or("application/octet-stream");
    if (!is_header_value(content_type)) {
      if (!unbuildable) unbuildable = "invalid value for header Content-Type";
    } else {
      lines.push_back(header_line("Content-Type", content_type));
    }
  }
  // Servers that ignore "Expect: 100-continue" would stall every upload.
  lines.push_back("Expect:");

  if (unbuildable) return std::unexpected(network_error(*unbuildable));

  char error_buffer[CURL_ERROR_SIZE] = {};
  std::string received;
  HeadWatch head;
  // Last of the locals the handle points at, so it is cleared before they go.
  Lease easy(*client);
  if (!easy.get()) return std::unexpected(kInitFailed + "curl_easy_init failed");
  if (const CURLcode code = apply_client_settings(easy.get(), **client, error_buffer); code != CURLE_OK) {
    return std::unexpected(kInitFailed + curl_detail(code, error_buffer));
  }

  const auto append = [&](const std::string& line) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (!grown) return false;
    (void)headers.release();
    headers.reset(grown);
    return true;
  };
  bool appended = authorization.value.empty() || append(authorization.value);
  for (const auto& line : lines) appended = appended && append(line);
  if (!appended) return std::unexpected(network_error("out of memory building the headers"));

  Options options(easy.get());
  options.set(CURLOPT_CURLU, url.get()).set(CURLOPT_HTTPHEADER, headers.get());
  if (*method == "GET") {
    options.set(CURLOPT_HTTPGET, 1L);
  } else if (*method == "HEAD") {
    // A HEAD answer has no body; curl must not wait for one.
    options.set(CURLOPT_NOBODY, 1L);
  } else {
    options.set(CURLOPT_CUSTOMREQUEST, method->c_str());
  }
  if (!body.empty()) {
    options.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()))
        .set(CURLOPT_POSTFIELDS, body.data())
        .set(CURLOPT_CUSTOMREQUEST, method->c_str());
  }
  options.set(CURLOPT_WRITEFUNCTION, &collect_body)
      .set(CURLOPT_WRITEDATA, static_cast<void*>(&received))
      .set(CURLOPT_HEADERFUNCTION, &watch_head)
      .set(CURLOPT_HEADERDATA, static_cast<void*>(&head))
      // A proxy's answer to CONNECT is not the server's response head.
      .set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (options.code() != CURLE_OK) return std::unexpected(network_error(curl_detail(options.code(), error_buffer)));

  const CURLcode performed = curl_easy_perform(easy.get());
  if (performed != CURLE_OK) {
    long os_errno = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_OS_ERRNO, &os_errno);
    return std::unexpected(dav_error_text(performed, error_buffer, os_errno, head.received));
  }

  DavResponse response;
  if (const CURLcode code = curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &response.status); code != CURLE_OK) {
    return std::unexpected(network_error(curl_detail(code, error_buffer)));
  }
  response.ok = response.status >= 200 && response.status <= 299;
  curl_off_t declared = -1;
  if (curl_easy_getinfo(easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) == CURLE_OK && declared >= 0) {
    response.length = static_cast<std::int64_t>(declared);
  }
  if (request.mode && *request.mode == "bytes") {
    response.b64 = base64_encode(received);
  } else {
    response.text = utf8_lossy(received);
  }
  return response;
}

namespace {

// The ping tests a folder, and WebDAV servers expect a folder's URL to end in
// "/": Apache with mod_dir answers 301 to one without.
std::string folder_url(const std::string& url) {
  const std::size_t path_end = std::min(url.find('?'), url.find('#'));
  const std::size_t end = path_end == std::string::npos ? url.size() : path_end;
  if (url.find("://") == std::string::npos || (end > 0 && url[end - 1] == '/')) return url;
  std::string out = url;
  out.insert(end, "/");
  return out;
}

}  // namespace

std::expected<std::string, std::string> dav_ping(DavClients& clients, const std::string& url, const std::string& user,
                                                 const std::string& password, bool insecure) {
  const auto started = std::chrono::steady_clock::now();
  DavRequest request;
  request.method = "PROPFIND";
  request.url = folder_url(url);
  request.user = user;
  request.password = password;
  request.insecure = insecure;
  request.body = std::string(kPingBody);
  request.content_type = "application/xml; charset=utf-8";
  request.depth = "0";
  request.mode = "text";
  auto response = dav_execute(clients, request);
  if (!response) return std::unexpected(response.error());
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  if (response->status == 207 || response->ok) return "连接正常，" + std::to_string(elapsed.count()) + " 毫秒";
  return std::unexpected("NAS 返回了 " + std::to_string(response->status));
}

nlohmann::ordered_json to_json(const DavResponse& response) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["status"] = response.status;
  out["ok"] = response.ok;
  out["text"] = response.text ? nlohmann::ordered_json(*response.text) : nlohmann::ordered_json(nullptr);
  out["b64"] = response.b64 ? nlohmann::ordered_json(*response.b64) : nlohmann::ordered_json(nullptr);
  out["length"] = response.length ? nlohmann::ordered_json(*response.length) : nlohmann::ordered_json(nullptr);
  return out;
}

namespace {

std::string missing(std::string_view command, std::string_view key) {
  return "命令 " + std::string(command) + " 缺少参数 \"" + std::string(key) + "\"";
}
std::string mistyped(std::string_view command, std::string_view key, std::string_view type) {
  return "命令 " + std::string(command) + " 的参数 \"" + std::string(key) + "\" 应为" + std::string(type);
}
std::string not_utf8(std::string_view command, std::string_view key) {
  return "命令 " + std::string(command) + " 的参数 \"" + std::string(key) + "\" 不是有效的 UTF-8 文本";
}

// A text field: nullopt when it may be and is absent; an error when it is
// required and absent, of another type or not valid UTF-8.
std::expected<std::optional<std::string>, std::string> text_field(const nlohmann::json& req, const char* key,
                                                                   bool required, bool nullable) {
  const std::string name = std::string("req.") + key;
  const auto found = req.find(key);
  if (found == req.end() || (nullable && found->is_null())) {
    if (required) return std::unexpected(missing("dav_fetch", name));
    return std::optional<std::string>{};
  }
  if (!found->is_string()) return std::unexpected(mistyped("dav_fetch", name, "文本"));
  const auto& text = found->get_ref<const std::string&>();
  if (!is_valid_utf8(text)) return std::unexpected(not_utf8("dav_fetch", name));
  return std::optional<std::string>(text);
}

}  // namespace

std::expected<DavRequest, std::string> parse_request(const nlohmann::json& req) {
  if (!req.is_object()) return std::unexpected(mistyped("dav_fetch", "req", "对象"));
  DavRequest out;
  struct Field {
    const char* key;
    bool required;
    bool nullable;
    std::string* plain;
    std::optional<std::string>* optional;
  };
  const Field fields[] = {
      {"method", true, false, &out.method, nullptr},
      {"url", true, false, &out.url, nullptr},
      {"user", false, false, &out.user, nullptr},
      {"password", false, false, &out.password, nullptr},
      {"body", false, true, nullptr, &out.body},
      {"body_b64", false, true, nullptr, &out.body_b64},
      {"content_type", false, true, nullptr, &out.content_type},
      {"depth", false, true, nullptr, &out.depth},
      {"mode", false, true, nullptr, &out.mode},
  };
  for (const auto& field : fields) {
    auto value = text_field(req, field.key, field.required, field.nullable);
    if (!value) return std::unexpected(value.error());
    if (field.plain) {
      if (*value) *field.plain = std::move(**value);
    } else {
      *field.optional = std::move(*value);
    }
  }
  if (const auto found = req.find("insecure"); found != req.end()) {
    if (!found->is_boolean()) return std::unexpected(mistyped("dav_fetch", "req.insecure", "布尔值"));
    out.insecure = found->get<bool>();
  }
  return out;
}

bridge::Result dav_fetch_command(DavClients& clients, const bridge::Json& args) {
  const auto found = args.find("req");
  if (found == args.end()) return std::unexpected(missing("dav_fetch", "req"));
  auto request = parse_request(*found);
  if (!request) return std::unexpected(request.error());
  auto response = dav_execute(clients, *request);
  if (!response) return std::unexpected(response.error());
  return bridge::Json(to_json(*response));
}

bridge::Result dav_ping_command(DavClients& clients, const bridge::Json& args) {
  const auto text = [&](const char* key) -> std::expected<std::string, std::string> {
    const auto found = args.find(key);
    if (found == args.end()) return std::unexpected(missing("dav_ping", key));
    if (!found->is_string()) return std::unexpected(mistyped("dav_ping", key, "文本"));
    const auto& value = found->get_ref<const std::string&>();
    if (!is_valid_utf8(value)) return std::unexpected(not_utf8("dav_ping", key));
    return value;
  };
  auto url = text("url");
  if (!url) return std::unexpected(url.error());
  auto user = text("user");
  if (!user) return std::unexpected(user.error());
  auto password = text("password");
  if (!password) return std::unexpected(password.error());
  const auto insecure = args.find("insecure");
  if (insecure == args.end()) return std::unexpected(missing("dav_ping", "insecure"));
  if (!insecure->is_boolean()) return std::unexpected(mistyped("dav_ping", "insecure", "布尔值"));
  auto result = dav_ping(clients, *url, *user, *password, insecure->get<bool>());
  if (!result) return std::unexpected(result.error());
  return bridge::Json(*result);
}

}  // namespace pennark::dav
