/*
 * Checks for, installs and undoes web UI updates, and downloads and starts the installer for the
 * program itself. A web update starts from a signed manifest, fills a blob store whose file names
 * are SHA-256 digests, and takes effect when "current.json" is replaced. That file is the
 * installed record on disk, and `UpdaterState` holds the copy in memory. Commands take the state's
 * lock only to copy or replace values, so transfers and disk work run outside it. Failures come
 * back as text for the user.
 */
#include "updater/updater.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

#include "assets/handler.hpp"
#include "platform/text.hpp"
#include "updater/rules.hpp"

namespace pennark::updater {
namespace {

namespace fs = std::filesystem;

const std::string kLockFailed = "锁失败";
const std::string kNotSigned = "更新清单没有有效签名，拒绝使用：";

// Nothing when the file cannot be opened or read. An empty file gives an empty string, because
// inserting no characters marks only the output stream as failed, which is not tested.
std::optional<std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(bytes).str();
}

std::string errno_text(int code) { return std::generic_category().message(code); }

// Writes the whole file, replacing it; nothing, or the system's reason.
std::optional<std::string> write_whole(const fs::path& path, std::string_view bytes) {
  // Streams report failure without a reason, so errno is the only source of one. Clearing it keeps
  // an older error from being named, and a value still 0 is reported as EIO.
  errno = 0;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return errno_text(errno ? errno : EIO);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so a full disk may show up only now; hence the test after it.
  out.close();
  if (!out) return errno_text(errno ? errno : EIO);
  return std::nullopt;
}

// Replaces a file already at `to`. Callers here pass two names in the same folder, so no move
// between volumes is involved.
std::optional<std::string> rename_over(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) return platform::error_text(ec);
  return std::nullopt;
}

// An error while looking counts as absent.
bool blob_exists(const fs::path& blobs, const std::string& sha) {
  std::error_code ec;
  return fs::is_regular_file(blobs / sha, ec);
}

// A blob is stored under "{sha}.part" and renamed to its bare sha, so a name
// in the store always stands for complete content.
std::optional<std::string> store_blob(const fs::path& blobs, const std::string& sha, std::string_view bytes) {
  const fs::path part = blobs / (sha + ".part");
  if (auto failed = write_whole(part, bytes)) return "写入失败：" + *failed;
  if (auto failed = rename_over(part, blobs / sha)) return "落盘失败：" + *failed;
  return std::nullopt;
}

bool is_success(long status) { return status >= 200 && status <= 299; }

// Changes ASCII letters only, which is enough for hexadecimal digests; `sha256_hex` writes
// lowercase, and digests are compared as text.
std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

Json progress(const char* phase, std::uint32_t current, std::uint32_t total, std::uint64_t bytes,
              std::uint64_t total_bytes, std::string label) {
  return Json{{"phase", phase},      {"current", current},         {"total", total},
              {"bytes", bytes},      {"totalBytes", total_bytes},  {"label", std::move(label)}};
}

}  // namespace

// Any doubt yields the empty record, with which the built-in UI is used, so a damaged or outdated
// installation does not stop the program from showing a UI.
Installed load_installed(const fs::path& ui_root, std::string_view running_version) {
  const auto text = read_whole(ui_root / "current.json");
  if (!text) return {};
  auto record = parse_installed(*text);
  if (!record) return {};
  // A web update belongs to the program version it was installed under: a record naming "1.0" is
  // ignored once "1.1" runs. A record naming no version passes.
  if (!record->shell.empty() && record->shell != running_version) return {};
  if (record->files.empty() || !record->files.contains("index.html")) return {};
  const fs::path blobs = ui_root / "blobs";
  for (const auto& [path, sha] : record->files) {
    // One missing blob rejects the whole record, so a UI is not served with gaps.
    if (!blob_exists(blobs, sha)) return {};
  }
  return std::move(*record);
}

Updater::Updater(Environment environment) : env_(std::move(environment)) {}

std::expected<UpdaterState*, std::string> Updater::state() {
  // Covers only creation. The returned object lives as long as the Updater, and callers lock its
  // own mutex before touching the fields.
  std::lock_guard guard(creation_);
  if (state_) return state_.get();
  auto data = env_.app_data_dir();
  if (!data) return std::unexpected(data.error());
  auto made = std::make_unique<UpdaterState>();
  made->ui_root = *data / "webui";
  std::error_code ec;
  fs::create_directories(made->ui_root / "blobs", ec);
  // Not kept: the folder may become available later.
  if (ec) return std::unexpected("建缓存目录失败：" + platform::error_text(ec));
  // The record is read from disk only here; afterwards `update_apply_web` and `update_reset` must
  // change the copy in memory along with the file.
  made->installed = load_installed(made->ui_root, env_.running_version);
  state_ = std::move(made);
  return state_.get();
}

std::expected<Manifest, std::string> Updater::fetch_manifest(const std::string& url) {
  if (auto refused = check_download_url(url)) return std::unexpected(*refused);
  // Manifest and signature are both requested past caches, since a cached copy of one beside a
  // fresh copy of the other would fail the signature check.
  auto reply = env_.fetch(HttpGet{url, true});
  if (!reply) {
    switch (reply.error().kind) {
      case HttpFailure::Kind::NoResponse:
        return std::unexpected("连不上更新服务器：" + reply.error().detail);
      case HttpFailure::Kind::BodyFailed:
        return std::unexpected("读清单失败：" + reply.error().detail);
      case HttpFailure::Kind::Refused:
        return std::unexpected(reply.error().detail);
    }
  }
  if (!is_success(reply->status)) return std::unexpected("更新清单返回 HTTP " + std::to_string(reply->status));

  // The manifest names the digest of everything that is installed and run,
  // so it counts only when the release key signed these exact bytes; an
  // unsigned text is not even read.
  auto signature = env_.fetch(HttpGet{url + ".sig", true});
  if (!signature) {
    // A refusal is already a complete message for the user, so it gets no prefix.
    if (signature.error().kind == HttpFailure::Kind::Refused) return std::unexpected(signature.error().detail);
    return std::unexpected(kNotSigned + "取不到签名（" + signature.error().detail + "）");
  }
  if (!is_success(signature->status)) {
    return std::unexpected(kNotSigned + "签名文件返回 HTTP " + std::to_string(signature->status));
  }
  if (auto problem = signature_problem(reply->body, signature->body, env_.public_key_pem)) {
    return std::unexpected(kNotSigned + *problem);
  }

  // Parses the same body that was just verified, not a second download.
  auto manifest = parse_manifest(reply->body);
  if (!manifest) return std::unexpected("清单格式不对：" + manifest.error());
  return manifest;
}

// Returns the body without judging its content; callers must compare its digest before storing or
// running it.
std::expected<std::string, std::string> Updater::download_bytes(const std::string& url) {
  if (auto refused = check_download_url(url)) return std::unexpected(*refused);
  // Caches may answer here, because both callers check the SHA-256 of what arrives.
  auto reply = env_.fetch(HttpGet{url, false});
  if (!reply) {
    switch (reply.error().kind) {
      case HttpFailure::Kind::NoResponse:
        return std::unexpected("下载失败：" + reply.error().detail);
      case HttpFailure::Kind::BodyFailed:
        return std::unexpected("下载中断：" + reply.error().detail);
      case HttpFailure::Kind::Refused:
        return std::unexpected(reply.error().detail);
    }
  }
  if (!is_success(reply->status)) return std::unexpected("下载返回 HTTP " + std::to_string(reply->status));
  return std::move(reply->body);
}

// Reads and hashes the built-in file on each call, and returns the bytes so that
// `update_apply_web` can store them without reading again.
std::optional<std::string> Updater::builtin_match(const WebFile& file) const {
  if (!env_.builtin) return std::nullopt;
  auto bytes = assets::read_builtin(*env_.builtin, file.path);
  if (!bytes || sha256_hex(*bytes) != file.sha) return std::nullopt;
  return bytes;
}

Json Updater::state_view(const fs::path& ui_root, const Installed& installed) const {
  // Paths with the same content share one blob, so digests are gathered in a set and each blob's
  // size counts once.
  std::set<std::string> shas;
  for (const auto& [path, sha] : installed.files) shas.insert(sha);
  std::uint64_t bytes = 0;
  for (const auto& sha : shas) {
    std::error_code ec;
    const auto size = fs::file_size(ui_root / "blobs" / sha, ec);
    // A blob whose size cannot be read adds nothing, and the view is still returned.
    if (!ec) bytes += size;
  }
  return Json{{"shellVersion", env_.running_version},
              {"webVersion", installed.code != 0 ? installed.version : env_.running_version},
              {"webCode", installed.code},
              {"files", installed.files.size()},
              {"bytes", bytes},
              {"patched", installed.code != 0}};
}

// A missing or non-string "url" gives nothing, which makes `manifest_url` try the environment and
// then the default.
std::optional<std::string> Updater::url_argument(const Json& args) const {
  const auto found = args.find("url");
  if (found == args.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

void Updater::emit(const Json& payload) const {
  if (env_.emit_progress) env_.emit_progress(payload);
}

void Updater::step(std::string_view name) const {
  if (env_.step) env_.step(name);
}

Result Updater::update_state() {
  auto state = this->state();
  if (!state) return std::unexpected(state.error());
  fs::path root;
  Installed installed;
  try {
    // Copied under the lock so that `state_view` can query file sizes after it is released.
    std::lock_guard guard((*state)->lock);
    root = (*state)->ui_root;
    installed = (*state)->installed;
  } catch (const std::system_error&) {
    return std::unexpected(kLockFailed);
  }
  return state_view(root, installed);
}

// Fetches only the manifest and its signature, then compares them with what is installed; no blob
// is downloaded or stored.
Result Updater::update_check(const Json& args) {
  const std::string url = manifest_url(url_argument(args), env_.getenv);
  auto manifest = fetch_manifest(url);
  if (!manifest) return std::unexpected(manifest.error());
  auto state = this->state();
  if (!state) return std::unexpected(state.error());
  fs::path root;
  Installed installed;
  try {
    std::lock_guard guard((*state)->lock);
    root = (*state)->ui_root;
    installed = (*state)->installed;
  } catch (const std::system_error&) {
    return std::unexpected(kLockFailed);
  }
  Json view = state_view(root, installed);

  Json need = Json::array();
  std::uint64_t need_bytes = 0;
  std::uint64_t total_bytes = 0;
  bool web_newer = false;
  if (manifest->web) {
    const fs::path blobs = root / "blobs";
    bool differs_from_builtin = false;
    for (const auto& file : manifest->web->files) {
      total_bytes += file.size;
      // Worked out even for blobs already stored, because `differs_from_builtin` has to cover
      // every file.
      const bool builtin = builtin_match(file).has_value();
      differs_from_builtin = differs_from_builtin || !builtin;
      // Only files found in neither place count as needed. With files of 100, 200 and 300 bytes,
      // the first built in and the second stored, `total_bytes` is 600, `need_bytes` is 300 and
      // `need` has one path.
      if (builtin || blob_exists(blobs, file.sha)) continue;
      need.push_back(file.path);
      need_bytes += file.size;
    }
    // With the built-in UI in use, a build is offered whenever it differs
    // from it: blobs left by an update that never committed must not hide it.
    web_newer = !need.empty() ||
                (installed.code != 0 ? manifest->web->code > installed.code : differs_from_builtin);
  }
  // The program must be strictly older: a manifest version of "1.2" is not offered to a running
  // "1.2.0".
  const bool shell_newer =
      manifest->shell && compare_versions(manifest->shell->version, env_.running_version) == std::strong_ordering::greater;
  return Json{{"state", std::move(view)},   {"manifest", to_json(*manifest)}, {"webNewer", web_newer},
              {"need", std::move(need)},    {"needBytes", need_bytes},        {"totalBytes", total_bytes},
              {"shellNewer", shell_newer}};
}

// Fills the blob store first, then writes and commits the record, then updates memory, and removes
// old blobs last. A failure before the commit leaves the old record and its blobs usable, and
// blobs already stored are reused by the next attempt.
Result Updater::update_apply_web(const Json& args) {
  const std::string url = manifest_url(url_argument(args), env_.getenv);
  auto manifest = fetch_manifest(url);
  if (!manifest) return std::unexpected(manifest.error());
  if (!manifest->web) return std::unexpected("更新清单里没有前端资源");
  const WebManifest& web = *manifest->web;
  auto base = blob_base_url(web.base, url);
  if (!base) return std::unexpected(base.error());
  // Checked before any folder or blob is touched, even if nothing turns out to need downloading.
  if (auto refused = check_download_url(*base)) return std::unexpected(*refused);

  auto state = this->state();
  if (!state) return std::unexpected(state.error());
  fs::path root;
  try {
    std::lock_guard guard((*state)->lock);
    root = (*state)->ui_root;
  } catch (const std::system_error&) {
    return std::unexpected(kLockFailed);
  }
  const fs::path blobs = root / "blobs";
  {
    std::error_code ec;
    // Repeated although `state` made the folder, since it may have been removed while the program
    // ran.
    fs::create_directories(blobs, ec);
    if (ec) return std::unexpected("建缓存目录失败：" + platform::error_text(ec));
  }

  // Content the built-in UI already has is copied, never downloaded.
  for (const auto& file : web.files) {
    if (blob_exists(blobs, file.sha)) continue;
    if (auto bytes = builtin_match(file)) {
      if (auto failed = store_blob(blobs, file.sha, *bytes)) return std::unexpected(*failed);
    }
  }

  std::vector<const WebFile*> downloads;
  std::uint64_t total_bytes = 0;
  // Runs after the copying pass, so only content still missing is counted and downloaded.
  for (const auto& file : web.files) {
    if (blob_exists(blobs, file.sha)) continue;
    // Points into the manifest's own list, which must stay unchanged until the download loop ends.
    downloads.push_back(&file);
    total_bytes += file.size;
  }
  const auto total = static_cast<std::uint32_t>(downloads.size());
  std::uint32_t downloaded = 0;
  std::uint64_t bytes = 0;
  for (const WebFile* file : downloads) {
    // Sent before the transfer, so `current` is the number already finished: three downloads
    // report 0, 1 and 2, and the closing "done" event reports 3.
    emit(progress("files", downloaded, total, bytes, total_bytes, file->path));
    auto body = download_bytes(*base + "blobs/" + file->sha);
    if (!body) return std::unexpected(body.error());
    // Must come before storing, because later lookups go by the blob's name and do not hash it
    // again.
    if (sha256_hex(*body) != file->sha) return std::unexpected("文件校验失败：" + file->path);
    if (auto failed = store_blob(blobs, file->sha, *body)) return std::unexpected(*failed);
    bytes += body->size();
    ++downloaded;
    step("blob");
  }

  Installed record;
  record.code = web.code;
  record.version = web.version;
  for (const auto& file : web.files) record.files[file.path] = file.sha;
  // Ties the record to this program version; `load_installed` drops it under another.
  record.shell = env_.running_version;

  std::string serialised;
  try {
    serialised = serialise_installed(record);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("序列化清单失败：") + e.what());
  }
  // Staged beside the final file, so the commit is a rename and not a long write over the current
  // record.
  const fs::path staged = root / "current.json.tmp";
  if (auto failed = write_whole(staged, serialised)) return std::unexpected("写清单失败：" + *failed);
  step("staged");
  // The commit point: a restart before it loads the old record, a restart after it the new one.
  if (auto failed = rename_over(staged, root / "current.json")) return std::unexpected("提交清单失败：" + *failed);
  step("committed");

  // Served from the new record before any old blob goes, so no request sees
  // a record whose files are being removed.
  try {
    std::lock_guard guard((*state)->lock);
    (*state)->installed = record;
  } catch (const std::system_error&) {
    // The files are committed; this process serves the old record until it restarts.
  }

  // Clean-up only after the commit: a failed commit keeps the old record's blobs.
  std::set<std::string> keep;
  for (const auto& [path, sha] : record.files) keep.insert(sha);
  std::error_code listing;
  std::vector<fs::path> strays;
  // Strays are listed first and deleted afterwards, because removing entries during a directory
  // walk may affect what the walk still returns. Unfinished ".part" files are not in `keep`, so
  // they go too.
  for (fs::directory_iterator it(blobs, listing), end; !listing && it != end; it.increment(listing)) {
    if (!keep.contains(it->path().filename().string())) strays.push_back(it->path());
  }
  // After a failed listing nothing is removed, yet the update still succeeds because it is already
  // committed.
  if (!listing) {
    for (const auto& stray : strays) {
      std::error_code ignored;
      fs::remove(stray, ignored);
    }
  }
  step("cleaned");

  emit(progress("done", downloaded, downloaded, bytes, bytes, ""));
  // Files not downloaded count as reused: 10 files with 3 downloads give 7.
  const std::uint64_t files = web.files.size();
  return Json{{"version", web.version},
              {"code", web.code},
              {"downloaded", downloaded},
              {"reused", files > downloaded ? files - downloaded : 0},
              {"bytes", bytes}};
}

Result Updater::update_reset() {
  auto data = env_.app_data_dir();
  if (!data) return std::unexpected(data.error());
  // Taken from the folder hook and not from the state, so the files can be cleared even when
  // `state` fails.
  const fs::path root = *data / "webui";
  auto state = this->state();
  // The built-in UI is served from here on, before any blob goes.
  if (state) {
    try {
      std::lock_guard guard((*state)->lock);
      (*state)->installed = {};
    } catch (const std::system_error&) {
    }
  }
  std::error_code ignored;
  // Blobs go before the record. If the process stops in between, `load_installed` finds blobs
  // missing and returns the empty record.
  fs::remove_all(root / "blobs", ignored);
  fs::remove(root / "current.json", ignored);
  std::error_code ec;
  fs::create_directories(root / "blobs", ec);
  if (ec) return std::unexpected("重建目录失败：" + platform::error_text(ec));
  // Reported only now, after the folder has been cleared and made again.
  if (!state) return std::unexpected(state.error());
  return nullptr;
}

Result Updater::update_install_shell(const Json& args) {
  // `at` and `get` throw on a missing or non-string value, so the arguments must have been checked
  // beforehand.
  const std::string url = args.at("url").get<std::string>();
  const std::string expected_sha = lower(args.at("sha256").get<std::string>());
  if (auto refused = check_download_url(url)) return std::unexpected(*refused);
  auto cache = env_.cache_dir();
  if (!cache) return std::unexpected(cache.error());
  const fs::path folder = *cache / "update";
  {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected("建目录失败：" + platform::error_text(ec));
  }
  // The size is not known before the download, so both byte counts are 0.
  emit(progress("shell", 0, 1, 0, 0, "正在下载安装包"));
  auto body = download_bytes(url);
  if (!body) return std::unexpected(body.error());
  // The installer is written to disk only after its digest matches; an empty expected digest is
  // refused.
  if (expected_sha.empty() || sha256_hex(*body) != expected_sha) return std::unexpected("安装包校验失败，可能传坏了");
  const fs::path installer = folder / "Pennark-setup.exe";
  if (auto failed = write_whole(installer, *body)) return std::unexpected("保存安装包失败：" + *failed);
  {
    // Elsewhere than Windows the saved file must be executable to be started.
    std::error_code ignored;
    fs::permissions(installer, fs::perms::owner_exec | fs::perms::group_exec, fs::perm_options::add, ignored);
  }
  emit(progress("shell", 1, 1, body->size(), body->size(), "正在安装"));
  // If the installer cannot be started, the command returns the reason and this process keeps
  // running.
  if (auto started = env_.start_process(installer, {"/S", "/UPDATE", "/R"}); !started) {
    return std::unexpected("启动安装程序失败：" + started.error());
  }
  // The answer reaches the page first; the installer then replaces the program.
  std::thread([exit_process = env_.exit_process, delay = env_.exit_delay] {
    // The thread is detached and may outlast this call, so it holds its own copies of the hook and
    // the delay and does not use `this`.
    std::this_thread::sleep_for(delay);
    exit_process(0);
  }).detach();
  return nullptr;
}

}  // namespace pennark::updater
