/*
 * Fetches signed manifests, installs web UI builds into a store of blobs named by digest, and
 * starts newer program installers. Checking and applying both go through accept_manifest(), which
 * verifies the signature, refuses manifests older than the recorded history and remembers the
 * installer that update_install_shell() may start. A web build is committed by renaming
 * current.json into place after its blobs are stored; load_installed() reads that record at the
 * next start. The state's lock guards the served record and notice, history_lock_ the history
 * file, and verified_lock_ the checked manifests and the installer; downloads hold none of them.
 */
#include "updater/updater.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

#include "assets/handler.hpp"
#include "platform/durable.hpp"
#include "platform/text.hpp"
#include "updater/rules.hpp"

namespace pennark::updater {
namespace {

namespace fs = std::filesystem;

// The answer when locking the state's mutex throws std::system_error, so that the caller gets an
// ordinary error text.
const std::string kLockFailed = "锁失败";
const fs::path kHistoryFile = "history.json";
const std::string kDamagedNotice =
    "界面更新的文件损坏了（可能是更新后断了电），已换回内置界面。可以在“软件更新”里重新更新。";
const std::string kNotSigned = "更新清单没有有效签名，拒绝使用：";

std::optional<std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // An empty file gives an empty string, not nothing: inserting zero characters sets failbit on
  // `bytes`, while the test below looks at `in`.
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(bytes).str();
}

std::string errno_text(int code) { return std::generic_category().message(code); }

// Writes the whole file, replacing it; nothing, or the system's reason.
std::optional<std::string> write_whole(const fs::path& path, std::string_view bytes) {
  // Cleared so that a value left by an earlier call is not reported as the cause; EIO stands in
  // when the stream fails without setting errno.
  errno = 0;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return errno_text(errno ? errno : EIO);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes what is still buffered, so the test after it also catches a disk that fills up
  // at the very end.
  out.close();
  if (!out) return errno_text(errno ? errno : EIO);
  return std::nullopt;
}

bool blob_exists(const fs::path& blobs, const std::string& sha) {
  std::error_code ec;
  return fs::is_regular_file(blobs / sha, ec);
}

// A blob is stored under "{sha}.part", flushed, and renamed to its bare sha,
// so a name in the store always stands for complete content, also after a
// power cut.
std::optional<std::string> store_blob(const fs::path& blobs, const std::string& sha, std::string_view bytes) {
  const fs::path part = blobs / (sha + ".part");
  if (auto failed = platform::write_file_durably(part, bytes)) return "写入失败：" + *failed;
  if (auto failed = platform::rename_durably(part, blobs / sha)) return "落盘失败：" + *failed;
  return std::nullopt;
}

std::optional<std::string> write_history(const fs::path& ui_root, const History& history) {
  const Json json{{"publishedAt", history.published_at}, {"code", history.code}, {"badCode", history.bad_code}};
  // Staged beside the target and renamed, so a reader finds the old text or the new one, never
  // half of it. Callers hold history_lock_, because two writers would share this one staging name.
  const fs::path staged = ui_root / "history.json.tmp";
  if (auto failed = platform::write_file_durably(staged, json.dump(2))) return failed;
  return platform::rename_durably(staged, ui_root / kHistoryFile);
}

// Published before what was accepted already: an older web code, or an
// earlier publishing time (ISO 8601 texts such as "2026-12-01T08:00:00Z",
// which sort as the times do; a manifest without one counts as earliest).
bool older_than(const Manifest& manifest, const History& history) {
  // The two tests are independent: a higher code does not make up for an earlier publishing time.
  // Equal values are not older, so a manifest accepted by a check is accepted again when applied:
  // with code 12 recorded, 11 is refused and 12 passes.
  if (manifest.web && manifest.web->code < history.code) return true;
  return !history.published_at.empty() && manifest.published_at < history.published_at;
}

bool is_success(long status) { return status >= 200 && status <= 299; }

std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

Json progress(const char* phase, std::uint32_t current, std::uint32_t total, std::uint64_t bytes,
              std::uint64_t total_bytes, std::string label) {
  return Json{{"phase", phase}, {"current", current},        {"total", total},
              {"bytes", bytes}, {"totalBytes", total_bytes}, {"label", std::move(label)}};
}

}  // namespace

// Starts from a default History and takes over just the fields that have the expected type, so a
// missing or malformed file counts as no history. Parsing with exceptions off gives a discarded
// value for bad JSON, which is_object() turns away.
History read_history(const fs::path& ui_root) {
  History history;
  const auto text = read_whole(ui_root / kHistoryFile);
  if (!text) return history;
  const Json json = Json::parse(*text, nullptr, false);
  if (!json.is_object()) return history;
  if (auto at = json.find("publishedAt"); at != json.end() && at->is_string()) history.published_at = *at;
  if (auto at = json.find("code"); at != json.end() && at->is_number_unsigned()) history.code = *at;
  if (auto at = json.find("badCode"); at != json.end() && at->is_number_unsigned()) history.bad_code = *at;
  return history;
}

Loaded load_installed(const fs::path& ui_root, std::string_view running_version) {
  const auto text = read_whole(ui_root / "current.json");
  if (!text) return {};
  auto record = parse_installed(*text);
  if (!record) return {};
  // A record written under another program version is passed over, so after a program update the
  // UI built into it is shown. An empty shell field skips this test.
  if (!record->shell.empty() && record->shell != running_version) return {};
  if (record->files.empty() || !record->files.contains("index.html")) return {};
  const History history = read_history(ui_root);
  // bad_code marks the build that failed and those before it: with 7 recorded, builds 6 and 7 are
  // passed over and 8 loads. 0 means that none has failed.
  if (history.bad_code != 0 && record->code <= history.bad_code) return {};
  const fs::path blobs = ui_root / "blobs";
  // Paths with the same content share one blob, so the digests are gathered in a set and each blob
  // is read and hashed once. A missing blob ends the load without a notice; damaged content below
  // gives one.
  std::set<std::string> shas;
  for (const auto& [path, sha] : record->files) {
    if (!blob_exists(blobs, sha)) return {};
    shas.insert(sha);
  }
  // A power cut can leave a committed name over content that never reached
  // the disk; such a blob is worth nothing, so it goes and the retry
  // downloads it again. One that cannot be read now is left alone.
  bool damaged = false;
  // Goes on after the first damaged blob, so that a single start finds them all and the retry has
  // to fetch them just once.
  for (const auto& sha : shas) {
    const auto bytes = read_whole(blobs / sha);
    if (bytes && sha256_hex(*bytes) == sha) continue;
    damaged = true;
    std::error_code ignored;
    if (bytes) fs::remove(blobs / sha, ignored);
  }
  if (damaged) return Loaded{{}, kDamagedNotice};
  return Loaded{std::move(*record), std::nullopt};
}

Updater::Updater(Environment environment) : env_(std::move(environment)) {}

// creation_ makes concurrent first calls wait for one another, so the record is loaded and its
// blobs are hashed once; later calls return the same object.
std::expected<UpdaterState*, std::string> Updater::state() {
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
  // With builtin_only_ set, the stored record is not read at all and `installed` keeps its
  // default.
  if (!builtin_only_) {
    Loaded loaded = load_installed(made->ui_root, env_.running_version);
    made->installed = std::move(loaded.installed);
    made->notice = std::move(loaded.notice);
  }
  state_ = std::move(made);
  return state_.get();
}

// Puts the caller's wording in front of the transport's detail. A refusal is passed on as it is,
// being a whole sentence already. A status outside 200 to 299 fails even when a body came with it,
// so a server's error page is not taken for a manifest or a blob.
std::expected<std::string, std::string> Updater::get_body(const HttpGet& get, const FetchTexts& texts) {
  auto reply = env_.fetch(get);
  if (!reply) {
    switch (reply.error().kind) {
      case HttpFailure::Kind::NoResponse:
        return std::unexpected(texts.unreachable + reply.error().detail);
      case HttpFailure::Kind::BodyFailed:
        return std::unexpected(texts.broken + reply.error().detail);
      case HttpFailure::Kind::TooLarge:
        return std::unexpected(texts.too_large);
      case HttpFailure::Kind::Refused:
        return std::unexpected(reply.error().detail);
    }
  }
  if (!is_success(reply->status)) return std::unexpected(texts.status + std::to_string(reply->status));
  return std::move(reply->body);
}

std::expected<Manifest, std::string> Updater::fetch_manifest(const std::string& url) {
  auto verified = fetch_verified(url);
  if (!verified) return std::unexpected(verified.error());
  return std::move(verified->manifest);
}

std::expected<Updater::Verified, std::string> Updater::fetch_verified(const std::string& url) {
  static const FetchTexts manifest_texts{"连不上更新服务器：", "读清单失败：", "更新清单返回 HTTP ",
                                         "更新清单大于 4 MiB，拒绝使用"};
  static const FetchTexts signature_texts{kNotSigned + "取不到签名：", kNotSigned + "取不到签名：",
                                          kNotSigned + "签名文件返回 HTTP ", kNotSigned + "签名文件大于 4 KiB"};
  if (auto refused = check_download_url(url)) return std::unexpected(*refused);
  auto body = get_body(HttpGet{url, true, kMaxManifestBytes}, manifest_texts);
  if (!body) return std::unexpected(body.error());

  // The manifest names the digest of everything that is installed and run,
  // so it counts only when the release key signed these exact bytes; an
  // unsigned text is not even read.
  auto signature = get_body(HttpGet{url + ".sig", true, kMaxSignatureBytes}, signature_texts);
  if (!signature) return std::unexpected(signature.error());
  // The signature covers the body as received; parsing it and writing it out again first could
  // change the bytes and break the match.
  if (auto problem = signature_problem(*body, *signature, env_.public_key_pem)) {
    return std::unexpected(kNotSigned + *problem);
  }

  auto manifest = parse_manifest(*body);
  if (!manifest) return std::unexpected("清单格式不对：" + manifest.error());
  // The raw bytes travel with the parsed manifest because update_check() stores them and
  // update_apply_web() compares against them.
  return Verified{std::move(*body), std::move(*manifest)};
}

std::expected<std::pair<Updater::Verified, History>, std::string> Updater::accept_manifest(const std::string& url,
                                                                                           const fs::path& ui_root) {
  auto verified = fetch_verified(url);
  if (!verified) return std::unexpected(verified.error());
  const Manifest& manifest = verified->manifest;
  History history;
  {
    // Read, comparison and write stay under one lock; otherwise two calls at once could each read
    // the old history and the later write could undo the higher values of the other.
    std::lock_guard guard(history_lock_);
    history = read_history(ui_root);
    if (older_than(manifest, history)) return std::unexpected("更新清单比之前收到的旧，可能是重放的旧清单，拒绝使用");
    // Takes the higher of each value, so the record does not go back: with 10 recorded, a manifest
    // with code 12 writes 12, and 11 is refused from then on. A manifest without a web part leaves
    // the code as it was.
    History newest = history;
    if (manifest.web) newest.code = std::max(newest.code, manifest.web->code);
    newest.published_at = std::max(newest.published_at, manifest.published_at);
    if (newest.code != history.code || newest.published_at != history.published_at) {
      // A history that cannot be saved stops the acceptance, since an older manifest would
      // otherwise pass again after a restart.
      if (auto failed = write_history(ui_root, newest)) return std::unexpected("写更新记录失败：" + *failed);
    }
  }
  {
    std::lock_guard guard(verified_lock_);
    // Replaced even when this manifest names no installer, so one named by an earlier manifest can
    // no longer be started.
    verified_shell_ = manifest.shell;
  }
  // This is the history as read, before the raise. Callers use its bad_code, which is not changed
  // here.
  return std::pair{std::move(*verified), history};
}

std::expected<std::string, std::string> Updater::download_bytes(const std::string& url) {
  static const FetchTexts download_texts{"下载失败：", "下载中断：", "下载返回 HTTP ", "下载中断：文件大于 2 GiB"};
  if (auto refused = check_download_url(url)) return std::unexpected(*refused);
  // No max_body is given, so the client's own limit for installers applies instead of a small one
  // for this request.
  return get_body(HttpGet{url, false}, download_texts);
}

std::optional<std::string> Updater::builtin_match(const WebFile& file) const {
  if (!env_.builtin) return std::nullopt;
  auto bytes = assets::read_builtin(*env_.builtin, file.path);
  // Found by path, then confirmed by digest: a built-in file with the same path but other content
  // is no match.
  if (!bytes || sha256_hex(*bytes) != file.sha) return std::nullopt;
  return bytes;
}

Json Updater::state_view(const fs::path& ui_root, const Installed& installed) const {
  std::set<std::string> shas;
  // Shared content is counted once: two paths with the same 300-byte blob give "files" 2 and
  // "bytes" 300. Blobs whose size cannot be read add nothing.
  for (const auto& [path, sha] : installed.files) shas.insert(sha);
  std::uint64_t bytes = 0;
  for (const auto& sha : shas) {
    std::error_code ec;
    const auto size = fs::file_size(ui_root / "blobs" / sha, ec);
    if (!ec) bytes += size;
  }
  // Code 0 stands for the built-in UI, which goes by the program's own version.
  return Json{{"shellVersion", env_.running_version},
              {"webVersion", installed.code != 0 ? installed.version : env_.running_version},
              {"webCode", installed.code},
              {"files", installed.files.size()},
              {"bytes", bytes},
              {"patched", installed.code != 0}};
}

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
    // Copied out so that state_view() can read file sizes from disk after the lock is released.
    std::lock_guard guard((*state)->lock);
    root = (*state)->ui_root;
    installed = (*state)->installed;
  } catch (const std::system_error&) {
    return std::unexpected(kLockFailed);
  }
  return state_view(root, installed);
}

Result Updater::update_check(const Json& args) {
  const std::string url = manifest_url(url_argument(args), env_.getenv);
  auto state = this->state();
  if (!state) return std::unexpected(state.error());
  fs::path root;
  try {
    std::lock_guard guard((*state)->lock);
    root = (*state)->ui_root;
  } catch (const std::system_error&) {
    return std::unexpected(kLockFailed);
  }
  auto accepted = accept_manifest(url, root);
  if (!accepted) return std::unexpected(accepted.error());
  const Manifest* manifest = &accepted->first.manifest;
  const History& history = accepted->second;
  // Copied after the transfer, not before it, so that an install finished in the meantime is taken
  // into account.
  Installed installed;
  try {
    std::lock_guard guard((*state)->lock);
    installed = (*state)->installed;
  } catch (const std::system_error&) {
    return std::unexpected(kLockFailed);
  }
  {
    std::lock_guard guard(verified_lock_);
    // Kept per URL, because update_apply_web() holds its manifest against the check made for the
    // same URL.
    checked_[url] = accepted->first.bytes;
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
      const bool builtin = builtin_match(file).has_value();
      differs_from_builtin = differs_from_builtin || !builtin;
      // What the built-in UI or the store already has costs no download; it still counts in
      // total_bytes, but not in need_bytes.
      if (builtin || blob_exists(blobs, file.sha)) continue;
      need.push_back(file.path);
      need_bytes += file.size;
    }
    // With the built-in UI in use, a build is offered whenever it differs
    // from it: blobs left by an update that never committed must not hide it.
    // Never an older build than the installed one, nor one that failed here.
    const std::uint64_t code = manifest->web->code;
    // With build 12 installed, 11 is refused and 12 is not; with 12 marked as failed, 12 is
    // refused too. A code of 0 on either side of the record switches that half off.
    const bool refused =
        (installed.code != 0 && code < installed.code) || (history.bad_code != 0 && code <= history.bad_code);
    // A missing file makes even the installed build worth offering, which repairs it. With nothing
    // missing, an installed 12 needs 13 or more, and the built-in UI needs at least one differing
    // file.
    web_newer = !refused && (!need.empty() || (installed.code != 0 ? code > installed.code : differs_from_builtin));
  }
  const bool shell_newer = manifest->shell && compare_versions(manifest->shell->version, env_.running_version) ==
                                                  std::strong_ordering::greater;
  return Json{{"state", std::move(view)}, {"manifest", to_json(*manifest)}, {"webNewer", web_newer},
              {"need", std::move(need)},  {"needBytes", need_bytes},        {"totalBytes", total_bytes},
              {"shellNewer", shell_newer}};
}

Result Updater::update_apply_web(const Json& args) {
  const std::string url = manifest_url(url_argument(args), env_.getenv);
  auto state = this->state();
  if (!state) return std::unexpected(state.error());
  fs::path root;
  std::uint64_t installed_code = 0;
  try {
    std::lock_guard guard((*state)->lock);
    root = (*state)->ui_root;
    installed_code = (*state)->installed.code;
  } catch (const std::system_error&) {
    return std::unexpected(kLockFailed);
  }
  // Fetched anew instead of reusing the checked copy, so signature and history are tested again at
  // the moment of installing.
  auto accepted = accept_manifest(url, root);
  if (!accepted) return std::unexpected(accepted.error());
  {
    // The user installs what the check showed, or nothing.
    std::lock_guard guard(verified_lock_);
    const auto checked = checked_.find(url);
    // A URL without an earlier check in this process has no entry and goes on. With an entry the
    // bytes must be identical, so even a reformatted manifest calls for a new check.
    if (checked != checked_.end() && checked->second != accepted->first.bytes) {
      return std::unexpected("更新清单在检查之后变了，没有更新。请重新检查");
    }
  }
  const Manifest* manifest = &accepted->first.manifest;
  if (!manifest->web) return std::unexpected("更新清单里没有前端资源");
  const WebManifest& web = *manifest->web;
  // An equal code passes, so the installed build can be applied again to bring back missing blobs.
  if (installed_code != 0 && web.code < installed_code) return std::unexpected("这个界面版本比已装的旧，不会装上");
  if (accepted->second.bad_code != 0 && web.code <= accepted->second.bad_code) {
    return std::unexpected("这个界面版本在本机没能正常打开，等更新的版本再装");
  }
  auto base = blob_base_url(web.base, url);
  if (!base) return std::unexpected(base.error());
  // The base may come from the manifest and point to another host, so it has to meet the download
  // rule as well, before anything is stored.
  if (auto refused = check_download_url(*base)) return std::unexpected(*refused);
  const fs::path blobs = root / "blobs";
  {
    std::error_code ec;
    // The folder was made along with the state but may have been removed since.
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
  for (const auto& file : web.files) {
    // Looked up again after the copying above, so the list holds what neither the store nor the
    // built-in UI could supply. Blobs left by an interrupted attempt are skipped as well, which
    // lets a retry carry on where it stopped.
    if (blob_exists(blobs, file.sha)) continue;
    downloads.push_back(&file);
    total_bytes += file.size;
  }
  const auto total = static_cast<std::uint32_t>(downloads.size());
  std::uint32_t downloaded = 0;
  std::uint64_t bytes = 0;
  for (const WebFile* file : downloads) {
    emit(progress("files", downloaded, total, bytes, total_bytes, file->path));
    auto body = download_bytes(*base + "blobs/" + file->sha);
    if (!body) return std::unexpected(body.error());
    // Must come before store_blob(): blob_exists() goes by the name alone, so wrong content stored
    // under this digest would be taken as present by later updates.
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
  // Ties the record to this program version; load_installed() passes it over under a different
  // one.
  record.shell = env_.running_version;

  std::string serialised;
  try {
    serialised = serialise_installed(record);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("序列化清单失败：") + e.what());
  }
  // Written only now that the blobs it names are stored, so a committed record does not point to
  // content still to be fetched.
  const fs::path staged = root / "current.json.tmp";
  if (auto failed = platform::write_file_durably(staged, serialised)) return std::unexpected("写清单失败：" + *failed);
  step("staged");
  // This rename is the commit. Stopping before it leaves the old current.json with its blobs
  // intact; stopping after it, the next start loads the new build.
  if (auto failed = platform::rename_durably(staged, root / "current.json")) {
    return std::unexpected("提交清单失败：" + *failed);
  }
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
  // Names are collected first and removed afterwards, because deleting entries while a directory
  // is being listed makes the listing unreliable. Leftover ".part" files are not in `keep`, so
  // they go too. If the listing fails, nothing is removed.
  for (fs::directory_iterator it(blobs, listing), end; !listing && it != end; it.increment(listing)) {
    if (!keep.contains(it->path().filename().string())) strays.push_back(it->path());
  }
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
  // Worked out without state(), so the files are cleared even when state() fails; its error is
  // reported at the end.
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
  // Blobs go before the record: if the program stops in between, load_installed() finds a blob
  // missing and the built-in UI is used. history.json stays, so older manifests and failed builds
  // are still refused after a reset.
  fs::remove_all(root / "blobs", ignored);
  fs::remove(root / "current.json", ignored);
  std::error_code ec;
  fs::create_directories(root / "blobs", ec);
  if (ec) return std::unexpected("重建目录失败：" + platform::error_text(ec));
  if (!state) return std::unexpected(state.error());
  return nullptr;
}

Result Updater::update_install_shell(const Json& args) {
  // at(), get() and get_ref() throw when a field is missing or not text, which ends the command
  // before anything is downloaded.
  const std::string url = args.at("url").get<std::string>();
  const std::string& given_sha = args.at("sha256").get_ref<const std::string&>();
  {
    // The page names the installer, but only the one the signed manifest
    // names may be downloaded and started.
    std::lock_guard guard(verified_lock_);
    // Filled by accept_manifest() and not stored on disk, so a check or a web update has to
    // succeed first in each run.
    if (!verified_shell_) return std::unexpected("没有核对过的更新清单给出安装包，拒绝下载");
    const ShellManifest& shell = *verified_shell_;
    // Compared exactly, including the digest's letter case; only the later comparison with the
    // computed digest uses the lowered text.
    if (shell.url != url || shell.sha256 != given_sha) {
      return std::unexpected("安装包地址或校验值与更新清单不符，拒绝下载");
    }
    if (compare_versions(shell.version, env_.running_version) != std::strong_ordering::greater) {
      return std::unexpected("安装包的版本不比正在运行的新，不会安装");
    }
  }
  const std::string expected_sha = lower(given_sha);
  if (auto refused = check_download_url(url)) return std::unexpected(*refused);
  auto cache = env_.cache_dir();
  if (!cache) return std::unexpected(cache.error());
  const fs::path folder = *cache / "update";
  {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected("建目录失败：" + platform::error_text(ec));
  }
  emit(progress("shell", 0, 1, 0, 0, "正在下载安装包"));
  auto body = download_bytes(url);
  if (!body) return std::unexpected(body.error());
  // Tested while the installer is still in memory, so a file that fails is neither saved nor
  // started. An empty digest is refused explicitly.
  if (expected_sha.empty() || sha256_hex(*body) != expected_sha) return std::unexpected("安装包校验失败，可能传坏了");
  const fs::path installer = folder / "Pennark-setup.exe";
  if (auto failed = write_whole(installer, *body)) return std::unexpected("保存安装包失败：" + *failed);
  {
    // Elsewhere than Windows the saved file must be executable to be started.
    std::error_code ignored;
    fs::permissions(installer, fs::perms::owner_exec | fs::perms::group_exec, fs::perm_options::add, ignored);
  }
  emit(progress("shell", 1, 1, body->size(), body->size(), "正在安装"));
  // The exit below is scheduled only after a successful start; on failure the program keeps
  // running and the page gets the reason.
  if (auto started = env_.start_process(installer, {"/S", "/UPDATE", "/R"}); !started) {
    return std::unexpected("启动安装程序失败：" + started.error());
  }
  // The answer reaches the page first; the installer then replaces the program.
  std::thread([exit_process = env_.exit_process, delay = env_.exit_delay] {
    // The thread has its own copies of the callback and the delay, so it does not use this Updater
    // while it sleeps.
    std::this_thread::sleep_for(delay);
    exit_process(0);
  }).detach();
  return nullptr;
}

bool Updater::fall_back_to_builtin() {
  auto state = this->state();
  if (!state) return false;
  try {
    std::lock_guard guard((*state)->lock);
    Installed& installed = (*state)->installed;
    // False tells StartWatch that nothing was switched, so it does not reload. A second report
    // about the same build ends here, since the first one cleared the record.
    if (installed.code == 0) return false;
    {
      // Taken while the state's lock is held. Code that holds history_lock_ must therefore not go
      // on to take the state's lock, or the two could wait for each other.
      std::lock_guard history_guard(history_lock_);
      History history = read_history((*state)->ui_root);
      // Keeps a higher mark from an earlier failure: with 9 recorded, a failure of build 7 leaves
      // 9.
      history.bad_code = std::max(history.bad_code, installed.code);
      // Kept so the next start does not try the build again; should the
      // write fail, this run still serves the built-in UI.
      (void)write_history((*state)->ui_root, history);
    }
    (*state)->notice = "界面更新 " + installed.version + " 没能正常打开，已换回内置界面；有更新的版本时会再提示。";
    // Cleared last, because the mark and the notice above still read its code and version.
    installed = {};
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

std::optional<std::string> Updater::take_notice() {
  auto state = this->state();
  if (!state) return std::nullopt;
  try {
    std::lock_guard guard((*state)->lock);
    // Emptied in the same step as it is read, so two callers cannot both show the notice.
    return std::exchange((*state)->notice, std::nullopt);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

bool Updater::installed_in_use() {
  auto state = this->state();
  if (!state) return false;
  try {
    std::lock_guard guard((*state)->lock);
    // A state that cannot be made or locked counts as the built-in UI, for which StartWatch sets
    // no deadline.
    return (*state)->installed.code != 0;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace pennark::updater
