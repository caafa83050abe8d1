/*
 * Drives the updater through its rules, its manifest and record readers, whole updates, start-up
 * fallbacks, kills in mid-update and the installer. Host gives an Updater folders of its own and
 * callbacks that record progress, started programs and exits. Another Updater made over the same
 * Host stands for a restart, so what survives must have come from disk. UpdaterServerTest adds a
 * local server: a test publishes blobs and a signed manifest, calls check or apply, then compares
 * the results, the requests seen and the files left behind. InstallerTest builds on it with an
 * offered installer, which must be checked before it can be installed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <set>

#include "updater/installed_files.hpp"
#include "fixtures/update_server.hpp"
#include "platform/process.hpp"
#include "updater/build.hpp"
#include "updater/manifest.hpp"
#include "updater/rules.hpp"
#include "updater/start_watch.hpp"
#include "updater/updater.hpp"

namespace pennark::updater {
namespace {

namespace fs = std::filesystem;
using testing::BuildFile;
using ::testing::HasSubstr;
using testing::publish_blobs;
using testing::read_file;
using ::testing::StartsWith;
using testing::UpdateServer;
using testing::web_manifest;
using testing::write_file;

// An in-memory file table for the UI the program ships with. The std::less<> comparator lets
// find() take the string_view key directly, without building a std::string for each lookup.
class MapTable final : public assets::FileTable {
 public:
  std::map<std::string, std::string, std::less<>> files;
  std::optional<std::string> read(std::string_view key) const override {
    auto it = files.find(key);
    if (it == files.end()) return std::nullopt;
    return it->second;
  }
};

// The built-in UI of these tests.
const std::vector<BuildFile> kBuiltin = {
    {"index.html", "<title>built-in</title>"},
    {"assets/index-Built111.js", "export const build = 'built-in'"},
    {"icon.svg", "<svg/>"},
};
// Shares icon.svg with the built-in UI, so a first update to this build downloads three files and
// reuses one. The expected byte counts in later tests come from these exact strings, so changing a
// character here changes those numbers.
const std::vector<BuildFile> kBuildA = {
    {"index.html", "<title>A</title>"},
    {"assets/index-Aaaa1111.js", "export const build = 'A'"},
    {"assets/index-Shared11.css", "body { color: red }"},
    {"icon.svg", "<svg/>"},  // as built in
};
// Differs from build A in index.html and the script only; the style and icon are byte for byte the
// same and so have the same hashes. Going from A to B therefore downloads two blobs, which the
// crash test relies on when it names its steps.
const std::vector<BuildFile> kBuildB = {
    {"index.html", "<title>B</title>"},
    {"assets/index-Bbbb2222.js", "export const build = 'B'"},
    {"assets/index-Shared11.css", "body { color: red }"},
    {"icon.svg", "<svg/>"},
};

// One updater over its own folders, recording what it emits, starts and ends.
struct Host {
  // Declared first, so it is destroyed last, after every other member of the host.
  testing::TempDir home;
  MapTable builtin;
  std::vector<Json> events;
  std::mutex events_lock;
  std::vector<std::pair<fs::path, std::vector<std::string>>> started;
  // -1 means the updater has not asked to exit. It is atomic because the request arrives on
  // another thread while a test polls it.
  std::atomic<int> exit_code{-1};
  std::chrono::steady_clock::time_point exit_time;
  std::optional<std::string> env_url;
  std::optional<std::string> start_failure;
  std::string public_key = testing::test_public_key();
  // Called with the name of each update step; left empty except in the crash child, which is
  // killed through it.
  std::function<void(std::string_view)> step;

  // The table is keyed by request path, so "index.html" is stored as "/index.html". Without the
  // slash the asset handler, which is asked for "/" plus the path, would not find it.
  Host() {
    for (const auto& f : kBuiltin) builtin.files["/" + f.path] = f.content;
  }

  // Another process's folders instead of this host's own (crash tests).
  std::optional<fs::path> shared_root;
  // The folder getters below derive from this on each call, so setting shared_root moves all of
  // them together, also for an updater that already exists.
  fs::path base() const { return shared_root ? *shared_root : home.path(); }
  fs::path data() const { return base() / "data"; }
  fs::path ui_root() const { return data() / "webui"; }
  fs::path blobs() const { return ui_root() / "blobs"; }
  fs::path cache() const { return base() / "cache"; }

  // Builds a new Updater over this host's folders; calling it again is how the tests restart the
  // program. The callbacks capture this, so the host must outlive each updater it makes and must
  // not be moved while one is alive.
  std::unique_ptr<Updater> make() {
    Environment env;
    env.app_data_dir = [this]() -> std::expected<fs::path, std::string> { return data(); };
    env.cache_dir = [this]() -> std::expected<fs::path, std::string> { return cache(); };
    // Answers for one variable and reports the others as unset, so the environment of the machine
    // running the tests cannot change a result.
    env.getenv = [this](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "PENNARK_UPDATE_URL") return env_url;
      return std::nullopt;
    };
    // The baseline for the version tests: 0.3.10 counts as newer, 0.3.3-hotfix as equal, and an
    // installed record that names 0.3.2 is not used.
    env.running_version = "0.3.3";
    env.builtin = &builtin;
    env.fetch = update_client_fetch();
    env.public_key_pem = public_key;
    env.emit_progress = [this](const Json& payload) {
      std::lock_guard guard(events_lock);
      events.push_back(payload);
    };
    env.start_process = [this](const fs::path& program,
                               const std::vector<std::string>& args) -> std::expected<void, std::string> {
      // A set failure returns before anything is recorded, so `started` lists successful starts
      // only.
      if (start_failure) return std::unexpected(*start_failure);
      started.emplace_back(program, args);
      return {};
    };
    env.exit_process = [this](int code) {
      // The time is stored before the code. A test that sees exit_code change can then read
      // exit_time, since the atomic store publishes what was written before it.
      exit_time = std::chrono::steady_clock::now();
      exit_code = code;
    };
    env.step = [this](std::string_view name) {
      // Calling an empty std::function throws std::bad_function_call, hence the test first.
      if (step) step(name);
    };
    return std::make_unique<Updater>(std::move(env));
  }

  // Takes every name in the folder, so comparing it with shas_of() also shows that no ".part" file
  // or outdated blob stayed behind. The folder must exist, because directory_iterator throws
  // otherwise.
  std::set<std::string> blob_names() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(blobs())) names.insert(entry.path().filename().string());
    return names;
  }
};

Json url_args(const std::string& url) { return Json{{"url", url}}; }

std::string upper(std::string text) {
  // toupper is undefined for negative values, which a plain char can hold, so each character goes
  // through unsigned char first.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Blobs are named by the hash of their content, so this is the set of file names a build should
// leave in the blobs folder. Two files with equal content give one name.
std::set<std::string> shas_of(const std::vector<BuildFile>& files) {
  std::set<std::string> shas;
  for (const auto& f : files) shas.insert(sha256_hex(f.content));
  return shas;
}

// What the asset handler serves for each path of a build, through a fresh
// updater over the same folders (as after a restart).
std::map<std::string, std::string> served_after_restart(Host& host, const std::vector<BuildFile>& paths) {
  auto updater = host.make();
  updater::InstalledBlobs installed(*updater);
  std::map<std::string, std::string> served;
  // The handler gets both the built-in table and the installed blobs, so the body shows which of
  // the two won for that path. A path unknown to the installed build gets whatever the handler
  // falls back to, not necessarily an empty body.
  for (const auto& f : paths) served[f.path] = assets::handle({"/" + f.path}, host.builtin, installed).body;
  return served;
}

// The bodies expected for `paths` when `files` is the build being served. A path the build lacks
// stays in the map with an empty body, so the result has the same keys as served_after_restart()
// and the two compare directly.
std::map<std::string, std::string> contents(const std::vector<BuildFile>& files, const std::vector<BuildFile>& paths) {
  std::map<std::string, std::string> out;
  for (const auto& p : paths) {
    out[p.path] = "";
    for (const auto& f : files) {
      if (f.path == p.path) out[p.path] = f.content;
    }
  }
  return out;
}

// ---- rules

TEST(UpdateRules, VersionsCompareByNumbers) {
  // Parts compare as numbers, so 0.3.10 is above 0.3.9 although it sorts below it as text. Text
  // from "-" or "+" on is ignored and missing parts are zero. A part that is empty, not a number
  // or too large for 64 bits also counts as zero, which makes 99999999999999999999.1 equal to 0.1.
  struct Case {
    const char* a;
    const char* b;
    std::strong_ordering order;
  } cases[] = {
      {"0.3.10", "0.3.3", std::strong_ordering::greater},
      {"0.3.10", "0.3.9", std::strong_ordering::greater},
      {"0.3.3-hotfix", "0.3.3", std::strong_ordering::equal},
      {"1.0", "1.0.0", std::strong_ordering::equal},
      {"0.4.0-beta", "0.4.0", std::strong_ordering::equal},
      {"0.4.0+build.7", "0.4", std::strong_ordering::equal},
      {" 0 . 4 ", "0.4", std::strong_ordering::equal},
      {"x.4", "0.4", std::strong_ordering::equal},
      {"0.3", "0.3.3", std::strong_ordering::less},
      {"99999999999999999999.1", "0.1", std::strong_ordering::equal},
      {"", "0", std::strong_ordering::equal},
      {"1..2", "1.0.2", std::strong_ordering::equal},
  };
  for (const auto& c : cases) EXPECT_EQ(compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
  // The suffix has to go before the split at dots: otherwise the ".1" of "-rc.1" would become a
  // fourth number.
  EXPECT_EQ(parse_version("0.3.10-rc.1"), (std::vector<std::uint64_t>{0, 3, 10}));
}

TEST(UpdateRules, DownloadUrlsAreHttpsOrThisMachine) {
  struct Case {
    const char* url;
    bool accepted;
  } cases[] = {
      {"https://update.example/pennark/pc/latest.json", true},
      {"http://127.0.0.1", true},
      {"http://127.0.0.1:8080/latest.json", true},
      {"http://localhost/latest.json", true},
      {"http://localhost:1/x?y#z", true},
      {"http://localhost.evil.example/latest.json", false},
      {"http://127.0.0.1.evil.example/latest.json", false},
      {"http://localhost@evil.example/latest.json", false},
      {"http://127.0.0.1:80@evil.example/", false},
      {"http://localhost:80x/", false},
      {"http://example.com/latest.json", false},
      {"HTTPS://update.example/latest.json", false},
      {"ftp://127.0.0.1/latest.json", false},
      {"file:///etc/passwd", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // The result is the refusal text, so an empty optional means accepted.
    const auto refusal = check_download_url(c.url);
    EXPECT_EQ(!refusal, c.accepted) << c.url;
    if (refusal) EXPECT_EQ(*refusal, std::string("拒绝从非 https 地址下载：") + c.url);
  }
}

// Trailing slashes shrink to one, so "blobs/..." can be appended as it is. Without a base the
// manifest's own folder is used, which is the address up to its last slash; "latest.json" has no
// slash and so gives an error.
TEST(UpdateRules, BlobBaseEndsInOneSlash) {
  EXPECT_EQ(blob_base_url("https://cdn.example/ui///", "https://x/latest.json"), "https://cdn.example/ui/");
  EXPECT_EQ(blob_base_url("", "https://x/pennark/pc/latest.json"), "https://x/pennark/pc/");
  EXPECT_EQ(blob_base_url("", "latest.json").error(), "清单里没给资源地址");
}

TEST(UpdateRules, ManifestUrlTakesTheFirstNonBlank) {
  const auto env = [](std::optional<std::string> value) { return [value](const char*) { return value; }; };
  EXPECT_EQ(manifest_url(std::string("http://127.0.0.1/a.json"), env("https://b")), "http://127.0.0.1/a.json");
  EXPECT_EQ(manifest_url(std::string("  "), env(" https://b ")), " https://b ");
  EXPECT_EQ(manifest_url(std::nullopt, env("   ")), "https://update.pennark.app/pennark/pc/latest.json");
  EXPECT_EQ(manifest_url(std::nullopt, env(std::nullopt)), "https://update.pennark.app/pennark/pc/latest.json");
}

// The redirect hook applies the same address rule as the first request: nullopt lets the redirect
// go on, a text stops it and becomes the error. The total limit of 900 seconds leaves 15 minutes
// for a large download, while an unreachable server is given up after 12.
TEST(UpdateRules, TheUpdateClientsSettings) {
  const net::Settings settings = update_client_settings();
  EXPECT_EQ(settings.connect_timeout, std::chrono::seconds(12));
  EXPECT_EQ(settings.total_timeout, std::chrono::seconds(900));
  EXPECT_TRUE(settings.verify);
  EXPECT_TRUE(settings.follow_redirects);
  EXPECT_EQ(settings.user_agent, "");
  // Stops the test here if the hook is unset, since calling it below would throw.
  ASSERT_TRUE(settings.check_redirect);
  EXPECT_EQ(settings.check_redirect("https://cdn.example/blobs/x"), std::nullopt);
  EXPECT_EQ(settings.check_redirect("http://127.0.0.1.evil.example/x"),
            "拒绝从非 https 地址下载：http://127.0.0.1.evil.example/x");
}

// White space around the signature text is tolerated, as a file may end in a newline, but the
// signed bytes must match exactly: one space after "{}" already breaks the signature. A malformed
// signature, a mismatch and an unusable key each have their own message.
TEST(UpdateRules, Sha256AndSignatures) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::string key = testing::test_public_key();
  const std::string signature = testing::sign_bytes("{}", testing::test_key());
  EXPECT_EQ(signature_problem("{}", signature, key), std::nullopt);
  EXPECT_EQ(signature_problem("{}", "\n " + signature + "\r\n", key), std::nullopt);
  EXPECT_EQ(signature_problem("{} ", signature, key), "签名与清单内容不符");
  EXPECT_EQ(signature_problem("{}", "not base64!", key), "签名不是 base64 文本");
  EXPECT_EQ(signature_problem("{}", signature, "no key"), "程序里的发布公钥不可用");
}

// ---- readers

TEST(ManifestReader, ReadsObjectsArraysAndDefaults) {
  // An object may also be written as an array whose values fill its fields in order: the shell
  // entry here reads as version, url, size, sha256, notes, force. Unknown keys such as "extra" and
  // "unknown" are skipped whatever they hold, so a newer manifest can still be read.
  const std::string sha(64, 'a');
  auto full = parse_manifest(R"({"web":{"code":7,"version":"0.3.3-w7","base":"https://cdn/","files":[
      {"path":"index.html","sha":")" +
                             sha + R"(","size":12,"extra":[1,{"x":2}]},
      ["assets/a.js",")" + sha +
                             R"("]]},
    "shell":["0.4.0","https://x/setup.exe",100,"ABC","notes",true],
    "publishedAt":"2026-12-01","unknown":{"deep":[null]}})");
  ASSERT_TRUE(full) << full.error();
  ASSERT_TRUE(full->web);
  EXPECT_EQ(full->web->code, 7u);
  ASSERT_EQ(full->web->files.size(), 2u);
  EXPECT_EQ(full->web->files[1].path, "assets/a.js");
  // The second file has two values, path and sha, so its size takes the default of 0.
  EXPECT_EQ(full->web->files[1].size, 0u);
  ASSERT_TRUE(full->shell);
  EXPECT_EQ(full->shell->sha256, "ABC");
  EXPECT_TRUE(full->shell->force);
  // Writing always uses the object form and the full set of known keys in a fixed order. Array
  // input is thereby normalised, defaults become visible and unknown keys disappear.
  EXPECT_EQ(
      to_json(*full).dump(),
      R"({"web":{"code":7,"version":"0.3.3-w7","base":"https://cdn/","files":[{"path":"index.html","sha":")" + sha +
          R"(","size":12},{"path":"assets/a.js","sha":")" + sha +
          R"(","size":0}]},"shell":{"version":"0.4.0","url":"https://x/setup.exe","size":100,"sha256":"ABC","notes":"notes","force":true},"publishedAt":"2026-12-01"})");

  auto empty = parse_manifest(" {\"web\":null} \n");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(to_json(*empty).dump(), R"({"web":null,"shell":null,"publishedAt":""})");
}

TEST(ManifestReader, RefusesWithLineAndColumn) {
  const std::string sha(64, 'a');
  // Positions point at the last character of the token read: in {"web":{"code":"7"}} the string
  // "7" fills columns 16 to 18, hence column 18. Input that ends early is reported one past its
  // end, so the 7 characters of {"web": give column 8. 18446744073709551616 is 2^64, one more than
  // the field can hold.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"{\"web\":{},\n \"web\":null}", "duplicate key \"web\" at line 2, column 6"},
      {"{\"web\":{\"code\":\"7\"}}",
       "invalid type for \"code\": expected an unsigned 64-bit integer, found a string at line 1, column 18"},
      {"{\"web\":{\"code\":-1}}", "invalid type for \"code\""},
      {"{\"web\":{\"code\":1.5}}", "invalid type for \"code\""},
      {"{\"web\":{\"code\":18446744073709551616}}", "invalid type for \"code\""},
      {"{\"publishedAt\":null}", "invalid type for \"publishedAt\": expected a string, found null"},
      {"{\"shell\":{\"force\":1}}", "invalid type for \"force\": expected a boolean"},
      {"{\"web\":{\"files\":[{\"path\":\"index.html\"}]}}", "missing key \"sha\" in a file at line 1, column 38"},
      {"{\"web\":{\"files\":[{\"path\":\"a\",\"sha\":\"" + std::string(64, 'A') + "\"}]}}",
       "\"sha\" must be 64 lowercase hexadecimal digits"},
      {"{\"web\":{\"files\":[{\"path\":\"a\",\"sha\":\"../../x\"}]}}",
       "\"sha\" must be 64 lowercase hexadecimal digits"},
      {"{\"web\":{\"files\":[[\"a\",\"" + sha + "\",1,2]]}}",
       "invalid length 4, expected a file with at most 3 values"},
      {"{\"web\":{\"files\":{}}}", "invalid type for \"files\": expected an array, found an object"},
      {"[]", ""},  // an empty array is a manifest with every key defaulted
      {"\"web\"", "invalid type: expected the manifest, found a string at line 1, column 5"},
      {"{\"web\":null} x", "parse error at line 1, column 14"},
      {"{\"web\":", "parse error at line 1, column 8"},
      {"", "parse error at line 1, column 1"},
      {"{\"web\":\n {\"code\":1e999}}", "number overflow parsing '1e999' at line 2, column 14"},
      {"{\"x\":" + std::string(600, '[') + std::string(600, ']') + "}",
       "nested deeper than 512 levels at line 1, column 517"},
      {"{\"x\":" + std::string(200, '[') + std::string(200, ']') + "}", ""},  // deep, but within bounds: ignored
  };
  // An empty error marks text that must be accepted. For the nesting case, {"x": takes 5 columns
  // and is level 1 itself, so the 512th bracket opens level 513 at column 5 + 512 = 517.
  for (const auto& c : cases) {
    auto read = parse_manifest(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(read) << c.text;
      continue;
    }
    // Must stop the test on a mismatch, because calling error() on a result that holds a value is
    // undefined.
    ASSERT_FALSE(read) << c.text;
    EXPECT_THAT(read.error(), HasSubstr(c.error)) << c.text;
  }
}

// The text is compared whole because it is the format on disk. Files are sorted by byte value,
// which puts "B.txt" before "assets/z.js", as capitals come before small letters.
TEST(InstalledRecord, WrittenIndentedSortedAndReadBack) {
  Installed record;
  record.code = 12;
  record.version = "0.3.3-w12";
  record.files = {
      {"index.html", std::string(64, 'b')}, {"assets/z.js", std::string(64, 'c')}, {"B.txt", std::string(64, 'd')}};
  record.shell = "0.3.3";
  const std::string text = serialise_installed(record);
  EXPECT_EQ(text, "{\n  \"code\": 12,\n  \"version\": \"0.3.3-w12\",\n  \"files\": {\n    \"B.txt\": \"" +
                      std::string(64, 'd') + "\",\n    \"assets/z.js\": \"" + std::string(64, 'c') +
                      "\",\n    \"index.html\": \"" + std::string(64, 'b') + "\"\n  },\n  \"shell\": \"0.3.3\"\n}");
  auto back = parse_installed(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->files, record.files);
  EXPECT_EQ(back->code, 12u);

  // A hash from the record is used as a file name in the blobs folder, so anything but hexadecimal
  // digits is refused while reading; "../current.json" would point out of that folder.
  EXPECT_FALSE(parse_installed(R"({"files":{"index.html":"../current.json"}})"));
  EXPECT_FALSE(parse_installed(R"({"code":1,"code":2})"));
  // The array form is valid here too, even with no files. Whether a record can be used is decided
  // later, by update_state(), which also wants an index.html.
  EXPECT_TRUE(parse_installed(R"([3,"v",{},"0.3.3"])"));
}

// ---- the installed record at start

TEST(UpdaterState, AcceptsOnlyACompleteRecordOfThisVersion) {
  // The record lists two files of 16 and 6 bytes, which gives the 22 bytes of the accepted view
  // below.
  const std::string index_sha = sha256_hex("<title>A</title>");
  const std::string script_sha = sha256_hex("script");
  const auto record = [&](const std::string& shell, bool with_index, const std::string& sha = "") {
    Installed r;
    r.code = 5;
    r.version = "w5";
    // An empty `sha` argument means the true hash of the page; a case passes another text to point
    // the record elsewhere.
    if (with_index) r.files["index.html"] = sha.empty() ? index_sha : sha;
    r.files["assets/a.js"] = script_sha;
    r.shell = shell;
    return serialise_installed(r);
  };
  // A record is used only if it names the running version or no version at all, lists index.html,
  // and has each of its blobs on disk. Each refused case breaks one of these or the format itself.
  // The "without index.html" case swaps in a name of the same length that keeps the same blob, so
  // the missing page is the only thing wrong.
  struct Case {
    const char* name;
    std::optional<std::string> text;
    bool blobs;
    bool accepted;
  } cases[] = {
      {"no current.json", std::nullopt, true, false},
      {"this version", record("0.3.3", true), true, true},
      {"no shell recorded", record("", true), true, true},
      {"another version", record("0.3.2", true), true, false},
      {"without index.html", record("0.3.3", true).replace(record("0.3.3", true).find("index.html"), 10, "other.html"),
       true, false},
      {"a blob missing", record("0.3.3", true), false, false},
      {"unreadable", std::string("{\"code\":"), true, false},
      {"a sha that names another file", record("0.3.3", true, "../current.json"), true, false},
  };
  for (const auto& c : cases) {
    Host host;
    fs::create_directories(host.blobs());
    if (c.text) write_file(host.ui_root() / "current.json", *c.text);
    write_file(host.blobs() / index_sha, "<title>A</title>");
    // The page's blob is written in every case, so `blobs` being false leaves exactly one blob
    // missing.
    if (c.blobs) write_file(host.blobs() / script_sha, "script");
    auto updater = host.make();
    auto view = updater->update_state();
    ASSERT_TRUE(view) << view.error();
    if (c.accepted) {
      EXPECT_EQ(view->dump(),
                R"({"shellVersion":"0.3.3","webVersion":"w5","webCode":5,"files":2,"bytes":22,"patched":true})")
          << c.name;
    } else {
      // A refused record reads as no update at all: the UI version is reported as the program's
      // own, with code 0.
      EXPECT_EQ(view->dump(),
                R"({"shellVersion":"0.3.3","webVersion":"0.3.3","webCode":0,"files":0,"bytes":0,"patched":false})")
          << c.name;
      // Nothing is deleted or rewritten at start.
      if (c.text) EXPECT_EQ(read_file(host.ui_root() / "current.json"), *c.text) << c.name;
    }
  }
}

// A plain file where the folder belongs makes creating it fail. The same updater is asked again
// once the file is gone, which shows that it retries on the next call instead of remembering the
// first failure.
TEST(UpdaterState, FolderFailureIsReportedAndNotKept) {
  Host host;
  fs::create_directories(host.data());
  write_file(host.ui_root(), "a file where the folder should be");
  auto updater = host.make();
  auto state = updater->update_state();
  ASSERT_FALSE(state);
  EXPECT_THAT(state.error(), StartsWith("建缓存目录失败："));
  fs::remove(host.ui_root());
  EXPECT_TRUE(updater->update_state());
}

// ---- against the local update server

class UpdaterServerTest : public ::testing::Test {
 protected:
  // The order matters: members are destroyed last to first, so the updater goes before the host
  // its callbacks point into.
  UpdateServer server;
  Host host;
  std::unique_ptr<Updater> updater = host.make();

  std::string manifest_url() const { return server.url("pennark/pc/latest.json"); }
  // Replaces what the server offers. The blobs go under the manifest's own folder, where a
  // manifest without a base looks for them, and the signature covers exactly the dumped text,
  // indentation included. Passing fewer files than the manifest lists makes the others answer 404.
  void publish(const nlohmann::ordered_json& manifest, const std::vector<BuildFile>& files) {
    publish_blobs(server, files, "pennark/pc/");
    server.put_signed("pennark/pc/latest.json", manifest.dump(2));
  }
  // apply() fetches the manifest itself and works without a check() before it. Once a check has
  // succeeded, though, it takes only the manifest that check saw, so tests that publish something
  // new call check() again first.
  Result check() { return updater->update_check(url_args(manifest_url())); }
  Result apply() { return updater->update_apply_web(url_args(manifest_url())); }
  // Leaves out requests for manifests and signatures, so an empty list means that no UI file was
  // fetched.
  std::vector<std::string> blob_requests() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) {
      if (r.find("/blobs/") != std::string::npos) out.push_back(r);
    }
    return out;
  }
};

TEST_F(UpdaterServerTest, FreshInstallChecksAppliesAndServesTheNewBuild) {
  publish(web_manifest(13, "0.3.3-w13", kBuildA), kBuildA);
  auto checked = check();
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ((*checked)["state"]["patched"], false);
  EXPECT_EQ((*checked)["webNewer"], true);
  // icon.svg is the built-in one: present without a download.
  EXPECT_EQ((*checked)["need"],
            Json::parse(R"(["index.html","assets/index-Aaaa1111.js","assets/index-Shared11.css"])"));
  // The page has 16 bytes, the script 24 and the style 19, so 59 are to be fetched. The 6 bytes of
  // the icon count only towards the total of 65.
  EXPECT_EQ((*checked)["needBytes"], 16 + 24 + 19);
  EXPECT_EQ((*checked)["totalBytes"], 16 + 24 + 19 + 6);
  EXPECT_EQ((*checked)["shellNewer"], false);
  EXPECT_EQ((*checked)["manifest"]["web"]["code"], 13);

  // Clears the requests of the check, so that the count below belongs to apply() alone.
  server.forget_requests();
  auto applied = apply();
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(applied->dump(), R"({"version":"0.3.3-w13","code":13,"downloaded":3,"reused":1,"bytes":59})");
  EXPECT_EQ(server.requests().size(), 2u + 3u);  // manifest, signature, three blobs
  // The reused icon is in the folder as well: applying copies built-in files into the blobs, so
  // the installed build is complete without the built-in table.
  EXPECT_EQ(host.blob_names(), shas_of(kBuildA));
  // One event comes before each of the three downloads and one at the end. Each carries the bytes
  // finished so far, so the third shows 16 + 24 = 40.
  ASSERT_EQ(host.events.size(), 4u);
  EXPECT_EQ(host.events[0].dump(),
            R"({"phase":"files","current":0,"total":3,"bytes":0,"totalBytes":59,"label":"index.html"})");
  EXPECT_EQ(host.events[2]["bytes"], 16 + 24);
  EXPECT_EQ(host.events[3].dump(), R"({"phase":"done","current":3,"total":3,"bytes":59,"totalBytes":59,"label":""})");

  auto record = parse_installed(read_file(host.ui_root() / "current.json"));
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(record->shell, "0.3.3");
  EXPECT_EQ(record->files.size(), 4u);
  EXPECT_EQ(updater->update_state()->dump(),
            R"({"shellVersion":"0.3.3","webVersion":"0.3.3-w13","webCode":13,"files":4,"bytes":65,"patched":true})");

  // Served at once by this process and after a restart.
  updater::InstalledBlobs installed(*updater);
  EXPECT_EQ(assets::handle({"/"}, host.builtin, installed).body, "<title>A</title>");
  EXPECT_EQ(served_after_restart(host, kBuildA), contents(kBuildA, kBuildA));

  // Nothing new: one request for the manifest and one for its signature.
  server.forget_requests();
  auto again = check();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["webNewer"], false);
  EXPECT_EQ((*again)["need"], Json::array());
  EXPECT_EQ(server.requests().size(), 2u);
}

// No blobs are published, so any attempt to download would fail with a 404. Although code 4 is
// above the 0 of a fresh install, the build is not called newer because its files are the built-in
// ones. Applying it still copies three blobs and sends the final event only.
TEST_F(UpdaterServerTest, TheBuiltInUiIsNeitherOfferedNorDownloaded) {
  publish(web_manifest(4, "0.3.3", kBuiltin), {});
  auto checked = check();
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ((*checked)["need"], Json::array());
  EXPECT_EQ((*checked)["webNewer"], false);
  auto applied = apply();
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ((*applied)["downloaded"], 0);
  EXPECT_EQ((*applied)["reused"], 3);
  EXPECT_EQ(blob_requests(), std::vector<std::string>{});
  EXPECT_EQ(host.blob_names(), shas_of(kBuiltin));
  ASSERT_EQ(host.events.size(), 1u);
  EXPECT_EQ(host.events[0].dump(), R"({"phase":"done","current":0,"total":0,"bytes":0,"totalBytes":0,"label":""})");
}

TEST_F(UpdaterServerTest, CodeRulesWhenEverythingIsPresent) {
  publish(web_manifest(12, "w12", kBuildA), kBuildA);
  // Every blob downloaded but the record never committed: still offered.
  fs::create_directories(host.ui_root() / "current.json.tmp" / "blocked");
  EXPECT_THAT(apply().error(), StartsWith("写清单失败："));
  fs::remove_all(host.ui_root() / "current.json.tmp");
  auto uncommitted = check();
  ASSERT_TRUE(uncommitted) << uncommitted.error();
  EXPECT_EQ((*uncommitted)["need"], Json::array());
  // Nothing is left to download, but no record was committed, so the build still counts as not
  // installed.
  EXPECT_EQ((*uncommitted)["webNewer"], true);
  ASSERT_TRUE(apply());
  // Same files, larger code: offered, nothing to download.
  publish(web_manifest(13, "w13", kBuildA), kBuildA);
  auto newer = check();
  ASSERT_TRUE(newer) << newer.error();
  EXPECT_EQ((*newer)["need"], Json::array());
  EXPECT_EQ((*newer)["webNewer"], true);
  // Same files, same code: nothing offered.
  publish(web_manifest(13, "w13", kBuildA), kBuildA);
  ASSERT_TRUE(apply());
  EXPECT_EQ((*check())["webNewer"], false);
}

// An older build is never taken: not when an old signed manifest is served
// again (a replay), and not below the installed code even when the host has
// forgotten what it accepted.
TEST_F(UpdaterServerTest, OlderSignedManifestsAreRefusedAtCheckAndApply) {
  publish(web_manifest(13, "w13", kBuildA), kBuildA);
  ASSERT_TRUE(apply());
  const std::string record = read_file(host.ui_root() / "current.json");
  // Has the same code as the accepted manifest but other files and an earlier date, so only the
  // date can give it away.
  auto earlier = web_manifest(13, "w13", kBuildB);
  earlier["publishedAt"] = "2026-11-30T08:00:00Z";
  const std::string refused = "更新清单比之前收到的旧，可能是重放的旧清单，拒绝使用";
  for (const auto& [name, manifest] :
       {std::pair{"a smaller code", web_manifest(12, "w12", kBuildB)}, std::pair{"published earlier", earlier}}) {
    publish(manifest, kBuildB);
    // The requests are cleared for each manifest, so the blob check below covers both refusals and
    // the one after the restart.
    server.forget_requests();
    EXPECT_EQ(check().error(), refused) << name;
    EXPECT_EQ(apply().error(), refused) << name;
    // Also after a restart.
    updater = host.make();
    EXPECT_EQ(apply().error(), refused) << name;
    EXPECT_EQ(blob_requests(), std::vector<std::string>{}) << name;
    EXPECT_EQ(read_file(host.ui_root() / "current.json"), record) << name;
  }

  // history.json holds what was accepted before. With it gone, the only trace of build 13 is the
  // code in current.json, so code 12 passes the check but is refused at apply, with a different
  // message.
  fs::remove(host.ui_root() / "history.json");
  updater = host.make();
  publish(web_manifest(12, "w12", kBuildB), kBuildB);
  auto lower = check();
  ASSERT_TRUE(lower) << lower.error();
  EXPECT_EQ((*lower)["webNewer"], false);
  EXPECT_EQ(apply().error(), "这个界面版本比已装的旧，不会装上");
  EXPECT_EQ(blob_requests(), std::vector<std::string>{});
  EXPECT_EQ(read_file(host.ui_root() / "current.json"), record);

  // A reset keeps what was accepted: the old manifest stays refused.
  ASSERT_TRUE(updater->update_reset());
  publish(web_manifest(11, "w11", kBuildB), kBuildB);
  EXPECT_EQ(check().error(), refused);
}

// A valid signature is not enough between check and apply: the manifest must still be the one that
// was checked. After the refusal nothing is downloaded or installed, and a new check makes build
// 14 acceptable.
TEST_F(UpdaterServerTest, AManifestSwappedAfterTheCheckIsNotApplied) {
  publish(web_manifest(13, "w13", kBuildA), kBuildA);
  auto checked = check();
  ASSERT_TRUE(checked) << checked.error();
  // Newer and validly signed, but not what the user was shown.
  publish(web_manifest(14, "w14", kBuildB), kBuildB);
  server.forget_requests();
  EXPECT_EQ(apply().error(), "更新清单在检查之后变了，没有更新。请重新检查");
  EXPECT_EQ(blob_requests(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(host.ui_root() / "current.json"));
  ASSERT_TRUE(check());
  auto applied = apply();
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ((*applied)["code"], 14);
}

TEST_F(UpdaterServerTest, ManifestAndSignatureBodiesAreLimited) {
  auto big = web_manifest(13, "w13", kBuildA);
  // The padding alone is as long as the limit, so the rest of the JSON takes the body over it. The
  // key is unknown to the reader and the signature is valid, which leaves size as the only reason
  // to refuse.
  big["padding"] = std::string(kMaxManifestBytes, ' ');
  publish(big, kBuildA);
  EXPECT_EQ(check().error(), "更新清单大于 4 MiB，拒绝使用");
  publish(web_manifest(13, "w13", kBuildA), kBuildA);
  // One byte over the limit, put in place of the good signature that publish() has just stored.
  server.put("pennark/pc/latest.json.sig", std::string(kMaxSignatureBytes + 1, 'A'));
  EXPECT_EQ(apply().error(), "更新清单没有有效签名，拒绝使用：签名文件大于 4 KiB");
  EXPECT_EQ(blob_requests(), std::vector<std::string>{});
}

// A shell is newer only by its numbers: 0.3.10 beats the running 0.3.3, and 0.3.3-hotfix equals
// it. The failures that follow each have their own message, so that a bad status, a bad format, a
// refused address and an unreachable server can be told apart.
TEST_F(UpdaterServerTest, ShellVersionsAndManifestFailures) {
  auto manifest = web_manifest(1, "w1", kBuiltin);
  manifest["shell"] = {{"version", "0.3.10"}, {"url", "https://x/setup.exe"}, {"sha256", "AB"}};
  publish(manifest, {});
  EXPECT_EQ((*check())["shellNewer"], true);
  manifest["shell"]["version"] = "0.3.3-hotfix";
  publish(manifest, {});
  EXPECT_EQ((*check())["shellNewer"], false);

  EXPECT_EQ(updater->update_check(url_args(server.url("nothing.json"))).error(), "更新清单返回 HTTP 404");

  // Properly signed, so the error has to come from the manifest reader and carries its position.
  server.put_signed("nosha.json", R"({"web":{"files":[{"path":"index.html","size":3}]}})");
  auto nosha = updater->update_check(url_args(server.url("nosha.json")));
  EXPECT_THAT(nosha.error(), StartsWith("清单格式不对：missing key \"sha\""));
  EXPECT_THAT(nosha.error(), HasSubstr("line 1, column"));

  server.forget_requests();
  EXPECT_EQ(updater->update_check(url_args("http://localhost.evil.example/latest.json")).error(),
            "拒绝从非 https 地址下载：http://localhost.evil.example/latest.json");
  const int port = testing::free_port();
  EXPECT_THAT(updater->update_check(url_args("http://localhost:" + std::to_string(port) + "/latest.json")).error(),
              StartsWith("连不上更新服务器：连不上这个地址"));
  EXPECT_EQ(server.requests(), std::vector<std::string>{});

  // A manifest without a web part can be read, as that part is optional, but there is nothing to
  // apply.
  auto no_web = web_manifest(1, "w1", {});
  no_web.erase("web");
  server.put_signed("noweb.json", no_web.dump());
  EXPECT_EQ(updater->update_apply_web(url_args(server.url("noweb.json"))).error(), "更新清单里没有前端资源");
  EXPECT_FALSE(fs::exists(host.ui_root() / "current.json"));
}

// The signature covers the manifest, not the blobs; a blob is tied to it by its hash. A body with
// another hash fails the update, and neither the final name nor the ".part" name may remain, or a
// later run could take the wrong content for a finished download.
TEST_F(UpdaterServerTest, WrongBodyFailsThatFileAndKeepsTheRecord) {
  publish(web_manifest(12, "w12", kBuildA), kBuildA);
  ASSERT_TRUE(apply());
  const std::string before = read_file(host.ui_root() / "current.json");
  publish(web_manifest(13, "w13", kBuildB), kBuildB);
  server.put("pennark/pc/blobs/" + sha256_hex("export const build = 'B'"), "export const build = 'evil'");
  EXPECT_EQ(apply().error(), "文件校验失败：assets/index-Bbbb2222.js");
  EXPECT_EQ(read_file(host.ui_root() / "current.json"), before);
  EXPECT_FALSE(fs::exists(host.blobs() / sha256_hex("export const build = 'B'")));
  EXPECT_FALSE(fs::exists(host.blobs() / (sha256_hex("export const build = 'B'") + ".part")));
  EXPECT_EQ(served_after_restart(host, kBuildA), contents(kBuildA, kBuildA));
}

// The base "cdn/ui///" must lead to requests under "/cdn/ui/blobs/". The icon is left out because
// it is the built-in one and needs no request.
TEST_F(UpdaterServerTest, BaseWithSeveralSlashesIsUsedWithOne) {
  publish_blobs(server, kBuildA, "cdn/ui/");
  server.put_signed("pennark/pc/latest.json", web_manifest(2, "w2", kBuildA, server.url("cdn/ui///")).dump());
  ASSERT_TRUE(apply());
  std::set<std::string> expected;
  for (const auto& f : kBuildA) {
    if (f.path != "icon.svg") expected.insert("/cdn/ui/blobs/" + sha256_hex(f.content));
  }
  const auto requested = blob_requests();
  EXPECT_EQ(std::set<std::string>(requested.begin(), requested.end()), expected);
  // A set hides repeats, so equal counts show that each blob was asked for once.
  EXPECT_EQ(requested.size(), expected.size());
}

// The server has only the first three of ten files, so the update stops at the fourth. Finished
// blobs stay even though no record was written; the next run finds them by hash and fetches the
// remaining seven.
TEST_F(UpdaterServerTest, InterruptedUpdateResumesWithFewerDownloads) {
  std::vector<BuildFile> ten;
  for (int i = 0; i < 10; ++i)
    ten.push_back({i == 0 ? "index.html" : "assets/f" + std::to_string(i) + ".js", "file " + std::to_string(i)});
  publish(web_manifest(20, "w20", ten), {ten.begin(), ten.begin() + 3});
  EXPECT_EQ(apply().error(), "下载返回 HTTP 404");
  EXPECT_EQ(host.blob_names(), shas_of({ten.begin(), ten.begin() + 3}));
  EXPECT_FALSE(fs::exists(host.ui_root() / "current.json"));
  auto checked = check();
  EXPECT_EQ((*checked)["need"].size(), 7u);

  publish_blobs(server, ten, "pennark/pc/");
  server.forget_requests();
  auto applied = apply();
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ((*applied)["downloaded"], 7);
  EXPECT_EQ((*applied)["reused"], 3);
  EXPECT_EQ(blob_requests().size(), 7u);
}

TEST_F(UpdaterServerTest, ResetReturnsToTheBuiltInUi) {
  publish(web_manifest(12, "w12", kBuildA), kBuildA);
  ASSERT_TRUE(apply());
  // Not named by the record, so an empty folder afterwards shows that the reset clears everything
  // there and not just the installed build's blobs.
  write_file(host.blobs() / "stray.part", "x");
  auto reset = updater->update_reset();
  ASSERT_TRUE(reset) << reset.error();
  EXPECT_EQ(*reset, nullptr);
  EXPECT_TRUE(fs::is_directory(host.blobs()));
  EXPECT_TRUE(fs::is_empty(host.blobs()));
  EXPECT_FALSE(fs::exists(host.ui_root() / "current.json"));
  EXPECT_EQ((*updater->update_state())["patched"], false);
  updater::InstalledBlobs installed(*updater);
  EXPECT_EQ(assets::handle({"/"}, host.builtin, installed).body, "<title>built-in</title>");
}

// The signature is checked before the manifest is read, so broken JSON without a signature reports
// the signature. Every case sets up both files on the server, because the cases share it and run
// one after the other.
TEST_F(UpdaterServerTest, UnsignedOrAlteredManifestsAreRefusedBeforeAnyDownload) {
  const std::string manifest = web_manifest(13, "w13", kBuildA).dump();
  publish_blobs(server, kBuildA, "pennark/pc/");
  const fs::path other_key = host.home.path() / "other";
  // The release tools: tools/update-sign.sh writes "{manifest}.sig".
  const auto sign_with_tools = [&](const std::string& text, const fs::path& key) {
    const fs::path file = host.home.path() / "manifest.json";
    write_file(file, text);
    EXPECT_TRUE(
        testing::run_command({(testing::source_dir() / "tools/update-sign.sh").string(), file.string(), key.string()},
                             host.home.path() / "sign.log"))
        << read_file(host.home.path() / "sign.log");
    return read_file(host.home.path() / "manifest.json.sig");
  };
  ASSERT_TRUE(testing::run_command({(testing::source_dir() / "tools/update-keygen.sh").string(), other_key.string()},
                                   host.home.path() / "keygen.log"));
  struct Case {
    const char* name;
    std::function<void()> publish;
    std::string error;
  } cases[] = {
      {"unsigned",
       [&] {
         server.put("pennark/pc/latest.json", manifest);
         server.remove("pennark/pc/latest.json.sig");
       },
       "更新清单没有有效签名，拒绝使用：签名文件返回 HTTP 404"},
      {"signed by another key",
       [&] {
         server.put("pennark/pc/latest.json", manifest);
         server.put("pennark/pc/latest.json.sig", sign_with_tools(manifest, other_key.string() + ".pem"));
       },
       "更新清单没有有效签名，拒绝使用：签名与清单内容不符"},
      {"edited after signing",
       [&] {
         server.put_signed("pennark/pc/latest.json", manifest);
         std::string edited = manifest;
         // "w14" has the same length and leaves the JSON valid, so only the signature can show the
         // change.
         edited.replace(edited.find("w13"), 3, "w14");
         server.put("pennark/pc/latest.json", edited);
       },
       "更新清单没有有效签名，拒绝使用：签名与清单内容不符"},
      {"unsigned and unreadable",
       [&] {
         server.put("pennark/pc/latest.json", "{\"web\":");
         server.remove("pennark/pc/latest.json.sig");
       },
       "更新清单没有有效签名，拒绝使用：签名文件返回 HTTP 404"},
      {"garbage signature",
       [&] {
         server.put("pennark/pc/latest.json", manifest);
         server.put("pennark/pc/latest.json.sig", "<html>");
       },
       "更新清单没有有效签名，拒绝使用：签名不是 base64 文本"},
  };
  for (const auto& c : cases) {
    c.publish();
    server.forget_requests();
    EXPECT_EQ(check().error(), c.error) << c.name;
    EXPECT_EQ(apply().error(), c.error) << c.name;
    EXPECT_EQ(blob_requests(), std::vector<std::string>{}) << c.name;
    EXPECT_FALSE(fs::exists(host.ui_root() / "current.json")) << c.name;
  }
  // Signed again after the edit, with the release tools: accepted.
  std::string edited = manifest;
  edited.replace(edited.find("w13"), 3, "w14");
  server.put("pennark/pc/latest.json", edited);
  server.put("pennark/pc/latest.json.sig", sign_with_tools(edited, testing::test_key()));
  auto applied = apply();
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ((*applied)["version"], "w14");
}

// The signature's address is the manifest's address plus ".sig", so a moved manifest needs a
// redirect for both. When a redirect is refused, the message names its target and not the address
// first asked for; this holds for the manifest and for blobs.
TEST_F(UpdaterServerTest, RedirectsMustPassTheSameRule) {
  publish(web_manifest(3, "w3", kBuildA), kBuildA);
  server.redirect({{"/moved.json", "/pennark/pc/latest.json"},
                   {"/moved.json.sig", "/pennark/pc/latest.json.sig"},
                   {"/away.json", "http://localhost.evil.example/latest.json"},
                   {"/pennark/pc/blobs/" + sha256_hex("<title>A</title>"), "http://127.0.0.1.evil.example/blob"}});
  // Followed when the target is allowed (the signature too).
  auto moved = updater->update_check(url_args(server.url("moved.json")));
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ((*moved)["manifest"]["web"]["code"], 3);
  EXPECT_EQ(updater->update_check(url_args(server.url("away.json"))).error(),
            "拒绝从非 https 地址下载：http://localhost.evil.example/latest.json");
  EXPECT_EQ(apply().error(), "拒绝从非 https 地址下载：http://127.0.0.1.evil.example/blob");
}

// An update stores the new blobs, then commits the record, and only then removes blobs no longer
// needed. Removing them earlier would leave the old record pointing at missing files if the commit
// failed. The second apply succeeds, and after it only build B's blobs remain.
TEST_F(UpdaterServerTest, AFailedCommitKeepsTheOldRecordsBlobs) {
  publish(web_manifest(12, "w12", kBuildA), kBuildA);
  ASSERT_TRUE(apply());
  // The next record cannot be written.
  fs::create_directories(host.ui_root() / "current.json.tmp" / "blocked");
  publish(web_manifest(13, "w13", kBuildB), kBuildB);
  EXPECT_THAT(apply().error(), StartsWith("写清单失败："));
  for (const auto& sha : shas_of(kBuildA)) EXPECT_TRUE(fs::exists(host.blobs() / sha)) << sha;
  EXPECT_EQ(served_after_restart(host, kBuildA), contents(kBuildA, kBuildA));
  fs::remove_all(host.ui_root() / "current.json.tmp");
  ASSERT_TRUE(apply());
  EXPECT_EQ(host.blob_names(), shas_of(kBuildB));
}

// What a power cut right after an update can leave: committed names over
// content that never reached the disk.
TEST_F(UpdaterServerTest, DamagedBlobsFallBackToTheBuiltInUiOnceAndARetryMendsThem) {
  // The script is damaged and not the page, to show that one bad file drops the whole installed
  // build: the intact index.html is not served either, since it would load a broken script.
  const BuildFile& script = kBuildA[1];
  for (const auto& [name, damaged] :
       {std::pair{"emptied", std::string()}, std::pair{"cut short", script.content.substr(0, 5)}}) {
    // Hides the fixture's host on purpose. Each case gets empty folders, with nothing installed or
    // accepted by the case before.
    Host host;
    publish(web_manifest(13, "w13", kBuildA), kBuildA);
    ASSERT_TRUE(host.make()->update_apply_web(url_args(manifest_url())));
    write_file(host.blobs() / sha256_hex(script.content), damaged);

    auto restarted = host.make();
    InstalledBlobs installed(*restarted);
    EXPECT_EQ(assets::handle({"/"}, host.builtin, installed).body, "<title>built-in</title>") << name;
    EXPECT_EQ((*restarted->update_state())["patched"], false) << name;
    // The notice is handed over once; asking again gives nothing, so the user is not told twice.
    EXPECT_THAT(restarted->take_notice().value_or(""), StartsWith("界面更新的文件损坏了")) << name;
    EXPECT_EQ(restarted->take_notice(), std::nullopt) << name;
    // The sound blobs stay for the retry, which fetches only the damaged one.
    auto checked = restarted->update_check(url_args(manifest_url()));
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_EQ((*checked)["need"], Json::array({script.path})) << name;
    auto retry = restarted->update_apply_web(url_args(manifest_url()));
    ASSERT_TRUE(retry) << retry.error();
    EXPECT_EQ((*retry)["downloaded"], 1) << name;
    EXPECT_EQ(served_after_restart(host, kBuildA), contents(kBuildA, kBuildA)) << name;
    EXPECT_EQ(host.make()->take_notice(), std::nullopt) << name;
  }
}

// Falling back marks the build as failed on disk, so a restart keeps the built-in UI, and code 13
// is neither offered nor installed again. A larger code clears the way, as 14 does here.
TEST_F(UpdaterServerTest, ABuildThatDidNotStartIsNotUsedOrOfferedAgain) {
  publish(web_manifest(13, "w13", kBuildA), kBuildA);
  ASSERT_TRUE(apply());
  EXPECT_TRUE(updater->installed_in_use());
  ASSERT_TRUE(updater->fall_back_to_builtin());
  // Nothing installed is in use any more, so the second call has nothing to leave and returns
  // false.
  EXPECT_FALSE(updater->fall_back_to_builtin());
  EXPECT_THAT(updater->take_notice().value_or(""), HasSubstr("w13 没能正常打开"));
  InstalledBlobs installed(*updater);
  EXPECT_EQ(assets::handle({"/"}, host.builtin, installed).body, "<title>built-in</title>");
  EXPECT_EQ(served_after_restart(host, kBuildA)["index.html"], "<title>built-in</title>");

  updater = host.make();
  EXPECT_EQ((*check())["webNewer"], false);
  EXPECT_EQ(apply().error(), "这个界面版本在本机没能正常打开，等更新的版本再装");
  publish(web_manifest(14, "w14", kBuildB), kBuildB);
  EXPECT_EQ((*check())["webNewer"], true);
  ASSERT_TRUE(apply());
  EXPECT_EQ(served_after_restart(host, kBuildB), contents(kBuildB, kBuildB));

  // One run with the built-in UI, asked for; the next run serves the update again.
  auto builtin_run = host.make();
  // Holds for this updater object only and changes nothing on disk, unlike falling back.
  builtin_run->serve_builtin_only();
  InstalledBlobs builtin_files(*builtin_run);
  EXPECT_EQ(assets::handle({"/"}, host.builtin, builtin_files).body, "<title>built-in</title>");
  EXPECT_EQ(served_after_restart(host, kBuildB), contents(kBuildB, kBuildB));
}

TEST_F(UpdaterServerTest, TheStartWatchLoadsTheBuiltInUiWhenTheInstalledOneDoesNotStart) {
  publish(web_manifest(13, "w13", kBuildA), kBuildA);
  ASSERT_TRUE(apply());
  // The reload hook can run on a thread other than the test's, so the counter is guarded and the
  // test waits on the condition variable instead of sleeping.
  std::mutex lock;
  std::condition_variable reloaded;
  int reloads = 0;
  // The first hook is handed work to run and does so at once on the calling thread; the second
  // counts the reloads.
  StartWatch::Hooks hooks{[](std::function<void()> work) { work(); },
                          [&] {
                            std::lock_guard guard(lock);
                            ++reloads;
                            reloaded.notify_all();
                          }};
  // Never shown in time.
  StartWatch quick(*updater, std::chrono::milliseconds(1), hooks);
  quick.served("index.html");
  {
    std::unique_lock guard(lock);
    // The bound only keeps a broken watch from hanging the run. The predicate also covers a reload
    // that came before the wait began.
    ASSERT_TRUE(reloaded.wait_for(guard, std::chrono::seconds(20), [&] { return reloads == 1; }));
  }
  EXPECT_FALSE(updater->installed_in_use());
  // ready() passes on the updater's notice, which can be taken once, so the second call has null.
  EXPECT_THAT(quick.ready()["notice"].get<std::string>(), HasSubstr("没能正常打开"));
  EXPECT_EQ(quick.ready()["notice"], nullptr);
  // The built-in UI's page ending twice is left to the shell.
  EXPECT_FALSE(quick.page_failed());

  // A page that ends twice, with a newer build installed.
  publish(web_manifest(14, "w14", kBuildB), kBuildB);
  ASSERT_TRUE(apply());
  // With an hour to wait the timer cannot fire during the test, so the second reload must come
  // from page_failed().
  StartWatch patient(*updater, std::chrono::hours(1), hooks);
  patient.served("index.html");
  EXPECT_TRUE(patient.page_failed());
  EXPECT_EQ(reloads, 2);
  EXPECT_FALSE(updater->installed_in_use());
}

// The connection fails while the certificate is checked, before any HTTP request is sent, so the
// server has seen none. The check and the direct download give the same cause behind different
// opening words.
TEST(UpdaterHttps, SelfSignedServerIsRefused) {
  UpdateServer server(true);
  Host host;
  auto updater = host.make();
  server.put_signed("latest.json", web_manifest(1, "w1", kBuildA).dump());
  EXPECT_THAT(updater->update_check(url_args(server.url("latest.json"))).error(),
              StartsWith("连不上更新服务器：对方的安全证书不受信任"));
  EXPECT_THAT(updater->download_bytes(server.url("latest.json")).error(),
              StartsWith("下载失败：对方的安全证书不受信任"));
  EXPECT_EQ(server.requests(), std::vector<std::string>{});
}

// ---- a crash at any step of an update

// Runs in a child process started by the test below: applies the update the
// environment names and is killed by the test build's step hook.
TEST(UpdateCrashChild, AppliesUntilKilled) {
  const char* root = std::getenv("PENNARK_CRASH_ROOT");
  const char* url = std::getenv("PENNARK_CRASH_URL");
  // In a normal run of all tests the variables are unset and the test skips itself. It does its
  // work only when UpdateCrash starts this binary again with them.
  if (!root || !url) GTEST_SKIP() << "only run by UpdateCrash";
  Host host;
  fs::remove_all(host.home.path());  // unused here, and the kill skips its clean-up
  // Works in the parent's folders, so that the parent can look at what the kill left behind.
  host.shared_root = root;
  host.step = at_update_step;
  auto updater = host.make();
  auto applied = updater->update_apply_web(url_args(url));
  // Reached only if no step matched; the process then ends normally, which the parent notices
  // because it insists on SIGKILL.
  ADD_FAILURE() << "not killed: " << (applied ? applied->dump() : applied.error());
}

TEST(UpdateCrash, KilledAtAnyStepServesOneBuildAndARetryCompletes) {
  UpdateServer server;
  publish_blobs(server, kBuildA);
  publish_blobs(server, kBuildB);
  server.put_signed("a.json", web_manifest(12, "w12", kBuildA).dump());
  server.put_signed("b.json", web_manifest(13, "w13", kBuildB).dump());
  // Every path either build has; a path a build lacks is answered through
  // the built-in fallbacks, so each build is compared as a whole world.
  std::vector<BuildFile> paths = kBuildA;
  // The script is the one path of build B that build A lacks.
  paths.push_back(kBuildB[1]);
  std::map<std::string, std::string> world_a, world_b;
  {
    // An undisturbed host applies A and then B, and what it serves for every path is the standard
    // for the killed runs. If the two results were equal, the comparisons below would prove
    // nothing, hence the ASSERT_NE.
    Host reference;
    ASSERT_TRUE(reference.make()->update_apply_web(url_args(server.url("a.json"))));
    world_a = served_after_restart(reference, paths);
    ASSERT_TRUE(reference.make()->update_apply_web(url_args(server.url("b.json"))));
    world_b = served_after_restart(reference, paths);
    ASSERT_NE(world_a, world_b);
  }
  // B downloads two files (index.html and its script); the style is A's.
  for (const char* step : {"blob:1", "blob:2", "staged:1", "committed:1", "cleaned:1"}) {
    Host host;
    ASSERT_TRUE(host.make()->update_apply_web(url_args(server.url("a.json"))));
    // The child is this same test binary, found through Linux's /proc and limited by the filter to
    // the one test above.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    std::vector<std::string> args = {self, "--gtest_filter=UpdateCrashChild.*"};
    // Placed before the inherited variables, because a lookup takes the first of two entries with
    // the same name.
    std::vector<std::string> env_text = {"PENNARK_TEST_KILL_AT=" + std::string(step),
                                         "PENNARK_CRASH_ROOT=" + host.base().string(),
                                         "PENNARK_CRASH_URL=" + server.url("b.json")};
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    // The pointers lead into the strings of args and env_text, so they are collected only once
    // both vectors are complete; growing a vector moves its strings. Both lists must end in a null
    // pointer.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    // Sends the child's standard output to /dev/null so that its test report does not mix with the
    // parent's.
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, self.c_str(), &quiet, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&quiet);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child that skipped its test or ran to the end would exit by itself and prove nothing, so
    // anything but death by SIGKILL stops the test.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << step << ": status " << status;

    const auto served = served_after_restart(host, paths);
    const bool old_build = served == world_a;
    const bool new_build = served == world_b;
    EXPECT_TRUE(old_build || new_build) << step << ": a mix of builds is served";
    // Committing the record is the turning point: a kill at any step before it leaves build A
    // being served, and a kill at or after it leaves build B.
    const bool committed = std::string_view(step) == "committed:1" || std::string_view(step) == "cleaned:1";
    EXPECT_EQ(new_build, committed) << step;

    // The retry has no step hook and runs to the end. Afterwards only B's blobs may remain, so
    // leftovers of the killed run and A's old files must be gone too.
    auto retry = host.make()->update_apply_web(url_args(server.url("b.json")));
    ASSERT_TRUE(retry) << step << ": " << retry.error();
    EXPECT_EQ(served_after_restart(host, paths), world_b) << step;
    EXPECT_EQ(host.blob_names(), shas_of(kBuildB)) << step;
  }
}

// ---- the installer

class InstallerTest : public UpdaterServerTest {
 protected:
  // A stand-in installer: records its arguments next to itself.
  const std::string script = "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args.txt\"\n";
  // The signed manifest offers this installer and the host checked it.
  void offer(const std::string& url, const std::string& sha, const std::string& version = "0.4.0") {
    auto manifest = web_manifest(1, "w1", kBuiltin);
    manifest["shell"] = {{"version", version}, {"url", url}, {"sha256", sha}};
    publish(manifest, {});
    auto checked = check();
    ASSERT_TRUE(checked) << checked.error();
  }
  Result install(const std::string& url, const std::string& sha) {
    return updater->update_install_shell(Json{{"url", url}, {"sha256", sha}});
  }
  // Offered, then installed with the same arguments.
  Result offered_install(const std::string& url, const std::string& sha) {
    offer(url, sha);
    return install(url, sha);
  }
  fs::path saved() const { return host.cache() / "update" / "Pennark-setup.exe"; }
};

TEST_F(InstallerTest, VerifiedInstallerIsSavedStartedAndTheHostEnds) {
  server.put("setup.exe", script);
  // The same capital letters go into the manifest and the call. Comparing the digest with the
  // downloaded bytes therefore has to ignore case, although the two given texts must be identical.
  const std::string sha = upper(sha256_hex(script));
  const auto before = std::chrono::steady_clock::now();
  auto done = offered_install(server.url("setup.exe"), sha);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, nullptr);
  EXPECT_EQ(read_file(saved()), script);
  ASSERT_EQ(host.started.size(), 1u);
  EXPECT_EQ(host.started[0].first, saved());
  EXPECT_EQ(host.started[0].second, (std::vector<std::string>{"/S", "/UPDATE", "/R"}));
  ASSERT_EQ(host.events.size(), 2u);
  // The size is unknown before the download, so the first event has 0 for both byte counts.
  EXPECT_EQ(host.events[0].dump(),
            R"({"phase":"shell","current":0,"total":1,"bytes":0,"totalBytes":0,"label":"正在下载安装包"})");
  const auto size = std::to_string(script.size());
  EXPECT_EQ(host.events[1].dump(), R"({"phase":"shell","current":1,"total":1,"bytes":)" + size + R"(,"totalBytes":)" +
                                       size + R"(,"label":"正在安装"})");
  EXPECT_EQ(host.exit_code, -1);  // not yet: the answer goes first
  // Polls for up to 200 x 10 ms, or 2 seconds, and goes on as soon as the exit is requested.
  for (int i = 0; i < 200 && host.exit_code == -1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(host.exit_code, 0);
  // Measured from before the offer, so it includes the check and the download as well as the pause
  // before the exit.
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(host.exit_time - before).count();
  EXPECT_GE(waited, 400);
  EXPECT_LT(waited, 1500);
}

// Starts a real process to show that the saved file can be run and gets its arguments in order.
// Only start_process is replaced; the exit callback still belongs to the host, so the test process
// itself does not end.
TEST_F(InstallerTest, TheRealStartRunsTheSavedProgramWithItsArguments) {
  server.put("setup.exe", script);
  auto real = host.make();
  Environment env = real->environment();
  env.start_process = platform::start_process;
  auto updater2 = std::make_unique<Updater>(env);
  offer(server.url("setup.exe"), sha256_hex(script));
  // The offer was checked by the fixture's updater. This one has to check for itself, since an
  // install without a checked manifest is refused.
  ASSERT_TRUE(updater2->update_check(url_args(manifest_url())));
  ASSERT_TRUE(updater2->update_install_shell(Json{{"url", server.url("setup.exe")}, {"sha256", sha256_hex(script)}}));
  const fs::path args = saved().parent_path() / "args.txt";
  for (int i = 0; i < 300 && !fs::exists(args); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(read_file(args), "/S\n/UPDATE\n/R\n");
  // The exit comes from a thread of its own; it must not outlive the host.
  for (int i = 0; i < 200 && host.exit_code == -1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(host.exit_code, 0);
}

// An empty checksum counts as a mismatch even when the manifest has the same empty text; it does
// not mean that no check is wanted. After a failed checksum the file is not kept under its final
// name, and after a failed start the program keeps running, so no exit is requested.
TEST_F(InstallerTest, RefusalsStartNothing) {
  server.put("setup.exe", script);
  const std::string sha = sha256_hex(script);
  EXPECT_EQ(offered_install(server.url("setup.exe"), "").error(), "安装包校验失败，可能传坏了");
  EXPECT_EQ(offered_install(server.url("setup.exe"), sha256_hex(script + "x")).error(), "安装包校验失败，可能传坏了");
  EXPECT_FALSE(fs::exists(saved()));
  server.forget_requests();
  EXPECT_EQ(offered_install("http://example.com/setup.exe", sha).error(),
            "拒绝从非 https 地址下载：http://example.com/setup.exe");
  EXPECT_EQ(offered_install(server.url("missing.exe"), sha).error(), "下载返回 HTTP 404");
  host.start_failure = "No such file or directory";
  EXPECT_EQ(offered_install(server.url("setup.exe"), sha).error(), "启动安装程序失败：No such file or directory");
  EXPECT_TRUE(host.started.empty());
  EXPECT_EQ(host.exit_code, -1);
}

// The page names the installer, but only the one of the manifest the host
// verified is fetched: anything else is refused before any request.
TEST_F(InstallerTest, OnlyTheVerifiedManifestsInstallerIsFetched) {
  server.put("setup.exe", script);
  server.put("other.exe", "#!/bin/sh\n");
  const std::string sha = sha256_hex(script);
  const std::string mismatch = "安装包地址或校验值与更新清单不符，拒绝下载";
  // Comes before the first check, so even the right address and hash are refused.
  EXPECT_EQ(install(server.url("setup.exe"), sha).error(), "没有核对过的更新清单给出安装包，拒绝下载");
  offer(server.url("setup.exe"), sha);
  // The address and the hash must both equal the manifest's text. A correct hash for another file
  // does not help, nor does the same hash in capitals, although the digest check itself ignores
  // case.
  struct Case {
    std::string url;
    std::string sha;
    std::string error;
  } cases[] = {
      {server.url("other.exe"), sha256_hex("#!/bin/sh\n"), mismatch},
      {"https://evil.example/setup.exe", sha, mismatch},
      {server.url("setup.exe"), sha256_hex("#!/bin/sh\n"), mismatch},
      {server.url("setup.exe"), upper(sha), mismatch},  // exactly the manifest's text
  };
  server.forget_requests();
  for (const auto& c : cases) EXPECT_EQ(install(c.url, c.sha).error(), c.error) << c.url;
  // A manifest that offers the running version or an older one starts nothing either.
  offer(server.url("setup.exe"), sha, "0.3.3");
  server.forget_requests();
  EXPECT_EQ(install(server.url("setup.exe"), sha).error(), "安装包的版本不比正在运行的新，不会安装");
  EXPECT_EQ(server.requests(), std::vector<std::string>{});
  EXPECT_TRUE(host.started.empty());
  EXPECT_FALSE(fs::exists(saved()));
}

}  // namespace
}  // namespace pennark::updater
