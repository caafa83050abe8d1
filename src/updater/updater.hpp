#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "assets/handler.hpp"
#include "net/net.hpp"
#include "updater/manifest.hpp"

namespace pennark::updater {

using Json = nlohmann::ordered_json;
using Result = std::expected<Json, std::string>;

// Manifests and their signatures are small; anything larger is refused
// before it is read whole.
inline constexpr std::uint64_t kMaxManifestBytes = std::uint64_t{4} << 20;
inline constexpr std::uint64_t kMaxSignatureBytes = std::uint64_t{4} << 10;

// One GET as the updater asks for it.
struct HttpGet {
  std::string url;
  bool no_cache = false;  // sends "Cache-Control: no-cache"
  // The largest body accepted; 0: the client's own limit.
  std::uint64_t max_body = 0;
};

struct HttpReply {
  long status = 0;
  std::string body;
};

struct HttpFailure {
  enum class Kind {
    NoResponse,  // resolving, connecting, TLS, timeout before the answer
    BodyFailed,  // the answer began but its body could not be read
    Refused,     // a redirect to an address check_download_url refuses; detail is its text
    TooLarge,    // the body passed the request's (or the client's) limit
  };
  Kind kind = Kind::NoResponse;
  std::string detail;
};

// The update client: one GET with the updater's settings (12 s to connect,
// 900 s for the whole request, redirects followed, each redirect target
// passing check_download_url).
using Fetch = std::function<std::expected<HttpReply, HttpFailure>(const HttpGet&)>;

// Everything the updater needs from outside, so that tests can give it
// their own folders, server, built-in table and process hooks.
struct Environment {
  std::function<std::expected<std::filesystem::path, std::string>()> app_data_dir;
  std::function<std::expected<std::filesystem::path, std::string>()> cache_dir;
  std::function<std::optional<std::string>(const char*)> getenv;
  std::string running_version;
  const assets::FileTable* builtin = nullptr;
  Fetch fetch;
  // The release public key (PEM) manifests must be signed with.
  std::string public_key_pem;
  std::function<void(const Json& progress)> emit_progress;
  // Starts a program without waiting for it; fails with the system's reason.
  std::function<std::expected<void, std::string>(const std::filesystem::path&, const std::vector<std::string>&)>
      start_process;
  std::function<void(int code)> exit_process;
  std::chrono::milliseconds exit_delay{400};
  // Called at the steps of a web update (test builds stop the process there).
  std::function<void(std::string_view step)> step;
};

// The process-wide state: the UI root and the accepted installed record,
// guarded by `lock` for short reads and replacements only.
struct UpdaterState {
  std::mutex lock;
  std::filesystem::path ui_root;
  Installed installed;
  // Why the installed UI is not in use, for the user once (taken by take_notice).
  std::optional<std::string> notice;
};

// What the host remembers of the manifests it accepted and the builds that
// failed here ("history.json" in the UI root): a manifest older than the
// newest accepted one is a replay and is refused; a build that did not start
// is not used or offered again until a newer code comes.
struct History {
  std::string published_at;  // of the newest manifest accepted
  std::uint64_t code = 0;    // the largest web code accepted
  std::uint64_t bad_code = 0;
};
History read_history(const std::filesystem::path& ui_root);

struct Loaded {
  Installed installed;
  // Set when a record was refused because its files are damaged.
  std::optional<std::string> notice;
};

// The installed record "current.json" in `ui_root` when it may be used: it
// was read and parsed, it belongs to `running_version` (or names none), it
// lists "index.html", it is not a build that failed here, and every blob it
// names exists and holds the content its name is the digest of. Else the
// empty record; a blob whose content does not match is removed (a retry
// downloads it again) and the user is told once.
Loaded load_installed(const std::filesystem::path& ui_root, std::string_view running_version);

class Updater {
 public:
  explicit Updater(Environment environment);
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // Created on first use; a failure to make it is not kept.
  std::expected<UpdaterState*, std::string> state();

  std::expected<Manifest, std::string> fetch_manifest(const std::string& url);
  std::expected<std::string, std::string> download_bytes(const std::string& url);
  // The built-in file's bytes when their SHA-256 is the file's "sha".
  std::optional<std::string> builtin_match(const WebFile& file) const;

  // The commands; `args` as the bridge checked them.
  Result update_state();
  Result update_check(const Json& args);
  Result update_apply_web(const Json& args);
  Result update_reset();
  Result update_install_shell(const Json& args);

  const Environment& environment() const { return env_; }

  // This run serves the built-in UI whatever is installed; before first use.
  void serve_builtin_only() { builtin_only_ = true; }
  // The installed UI did not start: the built-in UI is served from now on,
  // that build is not used or offered again until a newer code, and the
  // user is told. False when the built-in UI was in use already.
  bool fall_back_to_builtin();
  // The notice for the user, once.
  std::optional<std::string> take_notice();
  // True while an installed web UI is served.
  bool installed_in_use();

 private:
  // What a failed GET says, by kind: each text is followed by the detail,
  // "status" by the bare number; "too_large" is whole.
  struct FetchTexts {
    std::string unreachable;
    std::string broken;
    std::string status;
    std::string too_large;
  };
  // A manifest whose signature held, with the exact bytes it was read from.
  struct Verified {
    std::string bytes;
    Manifest manifest;
  };
  std::expected<std::string, std::string> get_body(const HttpGet& get, const FetchTexts& texts);
  std::expected<Verified, std::string> fetch_verified(const std::string& url);
  // fetch_verified, then refused when older than the newest manifest
  // accepted before; remembered as the one the installer may come from.
  std::expected<std::pair<Verified, History>, std::string> accept_manifest(const std::string& url,
                                                                           const std::filesystem::path& ui_root);
  Json state_view(const std::filesystem::path& ui_root, const Installed& installed) const;
  std::optional<std::string> url_argument(const Json& args) const;
  void emit(const Json& progress) const;
  void step(std::string_view name) const;

  Environment env_;
  std::mutex creation_;
  std::unique_ptr<UpdaterState> state_;
  bool builtin_only_ = false;
  // Read, compared and written as one step.
  std::mutex history_lock_;
  // The manifests the checks verified, by URL (an update applies only the
  // bytes its check showed) and the shell entry of the last one accepted
  // (the only installer that may be started).
  std::mutex verified_lock_;
  std::map<std::string, std::string> checked_;
  std::optional<ShellManifest> verified_shell_;
};

// The updater of the running host: real folders, the update client, the
// built-in table and the release key.
Updater& process_updater();

// The update client's settings: 12 s to connect, 900 s for each whole
// request, redirects followed with every target passing check_download_url,
// the client's defaults otherwise (system trust roots, no user agent).
net::Settings update_client_settings();

// GET through the process's one update client.
Fetch update_client_fetch();

// Where the running host's progress events go; set once the shell runs.
void set_progress_sink(std::function<void(const Json& progress)> sink);

}  // namespace pennark::updater
