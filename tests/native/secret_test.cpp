/*
 * Tests sealing and opening passwords with a key from the desktop keyring, and the texts shown
 * when that fails. Tests that need a bus start this same program again through run_child, with a
 * filter that picks the probe test and an environment variable that tells it which mode to check.
 * The child does the real assertions; the parent sees only its exit code and log. Refusals of
 * malformed input and the wording of keyring errors are checked directly in the parent process.
 */
#include "platform/secret.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "bridge/commands.hpp"
#include "platform/secret_linux.hpp"

// POSIX leaves it to the program to declare this variable; run_child copies it.
extern char** environ;

namespace pennark::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Both texts stop at the open bracket, because the detail that follows depends on how the bus
// failed.
const std::string kNoKeyringProtect = "无法加密保存密码：系统密钥环（Secret Service）没有响应（";
const std::string kNoKeyringUnprotect = "无法解开保存的密码：系统密钥环（Secret Service）没有响应（";

// The secret tests never touch the keyring of whoever runs them: each runs
// the probe below in a child process on a private session bus, with or
// without a keyring daemon on it.
const char* probe_mode() { return std::getenv("PENNARK_SECRET_PROBE"); }

// Standard base64 with padding. "short" becomes "c2hvcnQ=": "sho" gives "c2hv", and the two bytes
// left give "cnQ" and one '='.
std::string base64_of(const std::string& bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Without the casts a byte above 127 could be a negative char and would overwrite the bits of
    // its neighbours.
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int s : {18, 12, 6, 0}) out += alphabet[v >> s & 63];
  }
  // One or two bytes remain here. One gives two characters and "==", two give three characters and
  // "=".
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += i + 1 < bytes.size() ? alphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

// Runs the work and its reply on the caller's thread before run_task returns; call below depends
// on that.
struct InlineExecutor : bridge::Executor {
  void run_task(std::function<bridge::Result()> work, bridge::Reply done) override { done(work()); }
};

bridge::Result call(const std::string& name, const std::string& text) {
  InlineExecutor executor;
  bridge::Dispatcher dispatcher(bridge::host_commands(), executor);
  // If the dispatcher never replies, this error is what the test sees, rather than an empty
  // success.
  bridge::Result result = std::unexpected(std::string("no answer"));
  // The callback writes to a local by reference, which holds only because InlineExecutor answers
  // before dispatch returns.
  dispatcher.dispatch(name, bridge::Json{{"text", text}}, [&](bridge::Result r) { result = std::move(r); });
  return result;
}

void probe_with_keyring() {
  // First uses that overlap must agree on one key.
  std::vector<std::thread> threads;
  // Sized before the threads start and never resized, so each thread can write its own slot
  // without a lock.
  std::vector<std::expected<std::string, std::string>> first(8, std::unexpected(std::string()));
  for (std::size_t i = 0; i < first.size(); ++i) {
    // i is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, i] { first[i] = protect_secret("overlap " + std::to_string(i)); });
  }
  for (auto& thread : threads) thread.join();
  for (std::size_t i = 0; i < first.size(); ++i) {
    ASSERT_TRUE(first[i]) << first[i].error();
    // Opening happens after all eight have sealed. Had two threads each made a key and one
    // replaced the other, some of these would no longer open.
    auto opened = unprotect_secret(*first[i]);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, "overlap " + std::to_string(i));
  }

  // The last text is given its length, 10, since a string built from the bare literal would end at
  // the NUL.
  const std::string texts[] = {
      "", "hunter2", "s3cret:pass", "密码 和 空格", std::string(10'000, 'p'), std::string("nul\0inside", 10)};
  for (const auto& text : texts) {
    auto sealed = protect_secret(text);
    ASSERT_TRUE(sealed) << sealed.error();
    EXPECT_THAT(*sealed, StartsWith("pks1:"));
    // The empty text is part of every string and would fail the check below, so only texts of four
    // bytes or more are searched for.
    if (text.size() >= 4) {
      EXPECT_THAT(*sealed, Not(HasSubstr(text)));
      // Four base64 characters stand for the first three bytes: "hunter2" begins "aHVu", which
      // would show if the plain text were merely encoded after the prefix.
      EXPECT_THAT(*sealed, Not(HasSubstr(base64_of(text).substr(0, 4))));
    }
    auto again = protect_secret(text);
    ASSERT_TRUE(again);
    EXPECT_NE(*sealed, *again) << "each protection uses a fresh nonce";
    auto opened = unprotect_secret(*sealed);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, text);
  }

  // A changed byte anywhere is caught by the authentication tag.
  const std::string sealed = *protect_secret("hunter2");
  // Starts at 5, just past "pks1:", and stops before the last characters, where padding and unused
  // bits could make a change meaningless.
  for (std::size_t at = 5; at + 4 < sealed.size(); at += 3) {
    std::string changed = sealed;
    // An 'A' becomes 'B' and anything else becomes 'A', so the text differs every time and stays
    // within the base64 alphabet.
    changed[at] = changed[at] == 'A' ? 'B' : 'A';
    auto opened = unprotect_secret(changed);
    ASSERT_FALSE(opened) << at;
    EXPECT_THAT(opened.error(), StartsWith("无法解开保存的密码：")) << at;
  }

  // The page's path: the bridge commands.
  auto protected_text = call("secret_protect", "bridge pass");
  ASSERT_TRUE(protected_text) << protected_text.error();
  // The bridge hands the sealed form over as a JSON string, so it is unpacked before it goes back
  // in.
  auto plain = call("secret_unprotect", protected_text->get<std::string>());
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(*plain, "bridge pass");
}

void probe_without_keyring() {
  auto sealed = protect_secret("hunter2");
  ASSERT_FALSE(sealed);
  EXPECT_THAT(sealed.error(), StartsWith(kNoKeyringProtect));
  EXPECT_THAT(sealed.error(), HasSubstr("密码不会以明文保存"));
  // Error texts reach the user and perhaps a log, so the password must not be quoted in them.
  EXPECT_THAT(sealed.error(), Not(HasSubstr("hunter2")));

  // Prefix, valid base64 and 40 bytes get past the format check, so the failure has to come from
  // the missing keyring. The content itself is never decrypted here.
  const std::string well_formed = "pks1:" + base64_of(std::string(40, 'x'));
  auto opened = unprotect_secret(well_formed);
  ASSERT_FALSE(opened);
  EXPECT_THAT(opened.error(), StartsWith(kNoKeyringUnprotect));

  auto through_bridge = call("secret_protect", "hunter2");
  ASSERT_FALSE(through_bridge);
  EXPECT_THAT(through_bridge.error(), StartsWith(kNoKeyringProtect));
}

TEST(SecretProbe, RunsOnlyInsideTheChildOfTheTestsBelow) {
  const char* mode = probe_mode();
  // In an ordinary run the variable is unset and the probe skips itself, which keeps it off the
  // user's own keyring.
  if (!mode) GTEST_SKIP() << "started by the secret tests with a private session bus";
  if (std::string(mode) == "keyring") {
    probe_with_keyring();
  } else {
    probe_without_keyring();
  }
}

// Owns one fresh folder and deletes it with everything inside when the test ends, also after a
// failed assertion.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the six X's, so it needs this string's own writable
    // buffer.
    std::string pattern = (fs::temp_directory_path() / "pennark-secret-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    // The overload with an error code is used because a destructor must not throw; a folder that
    // cannot be removed is left behind.
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A file that cannot be opened gives an empty string, so a missing log shows up as a missing
// PASSED line.
std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs argv with the given environment changes, output into a log; the
// child's exit code, or -1 when it could not start.
int run_child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& changes,
              const fs::path& log) {
  // A map lets a change replace the inherited value instead of adding a second entry with the same
  // name.
  std::map<std::string, std::string> env;
  for (char** entry = environ; *entry; ++entry) {
    const std::string line = *entry;
    // Split at the first '=' only: "A=b=c" is the name "A" with the value "b=c".
    const auto eq = line.find('=');
    if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  for (const auto& [key, value] : changes) {
    // An empty value means remove the variable, not set it to nothing.
    if (value.empty()) {
      env.erase(key);
    } else {
      env[key] = value;
    }
  }
  std::vector<std::string> lines;
  for (const auto& [key, value] : env) lines.push_back(key + "=" + value);
  std::vector<char*> envp;
  // envp points into the strings of lines, so lines must be complete by now and stay untouched
  // until the spawn.
  for (auto& line : lines) envp.push_back(line.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The actions run in order: 1 is opened on the log first, then 2 is made a copy of it. The other
  // way round, error output would miss the log.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  // The result is the error number itself, zero for success. The name is looked up in PATH, so
  // "timeout" needs no folder.
  const int failed = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (failed) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal has no exit code and also gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Resolved here in the parent: in the child the same link would name "timeout" or the shell
// instead.
std::string self_path() { return fs::read_symlink("/proc/self/exe").string(); }

// A home of its own, so a keyring daemon keeps its files in the test's folder.
std::map<std::string, std::string> private_home(const fs::path& root, const std::string& mode) {
  fs::create_directories(root / "data");
  fs::create_directories(root / "run");
  // The runtime folder has to belong to its owner alone, as the XDG rules ask; programs may refuse
  // one open to others.
  fs::permissions(root / "run", fs::perms::owner_all);
  // The three empty entries are taken out by run_child, so neither the user's display, bus nor
  // keyring daemon is visible to the child.
  return {{"HOME", root.string()},
          {"XDG_DATA_HOME", (root / "data").string()},
          {"XDG_CONFIG_HOME", (root / "config").string()},
          {"XDG_CACHE_HOME", (root / "cache").string()},
          {"XDG_RUNTIME_DIR", (root / "run").string()},
          {"DISPLAY", ""},
          {"DBUS_SESSION_BUS_ADDRESS", ""},
          {"GNOME_KEYRING_CONTROL", ""},
          {"PENNARK_SECRET_PROBE", mode}};
}

// Selects the probe alone; otherwise the child would run the tests below and start children of its
// own.
const std::string kProbeFilter = "--gtest_filter=SecretProbe.*";

TEST(Secret, RoundTripThroughARealSecretService) {
  TempDir dir;
  const fs::path log = dir.path() / "child.log";
  // From the outside in: a time limit, a private bus, then a shell that unlocks a keyring daemon.
  // After sh -c the next two arguments arrive as $0 and $1, here the program and the filter. exec
  // lets the probe's exit code become the shell's.
  const int code = run_child(
      {"timeout", "120", "dbus-run-session", "--", "sh", "-c",
       "echo -n test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 && exec \"$0\" \"$1\"",
       self_path(), kProbeFilter},
      private_home(dir.path(), "keyring"), log);
  EXPECT_EQ(code, 0) << read_text(log);
  // Exit code 0 is not enough: a skipped probe or a filter that matches nothing also ends with 0,
  // but does not print one passed test.
  EXPECT_THAT(read_text(log), HasSubstr("[  PASSED  ] 1 test")) << read_text(log);
}

TEST(Secret, SessionBusWithoutAKeyringFailsWithAClearText) {
  TempDir dir;
  const fs::path config = dir.path() / "bus.conf";
  // A bus with no service files: nothing can be started to answer.
  std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type><listen>unix:tmpdir="
                        << dir.path().string()
                        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                           "<allow own=\"*\"/></policy></busconfig>\n";
  // The stream above was a temporary and closed at the end of its statement, so the configuration
  // is fully written before the bus reads it.
  const fs::path log = dir.path() / "child.log";
  const int code = run_child(
      {"timeout", "60", "dbus-run-session", "--config-file=" + config.string(), "--", self_path(), kProbeFilter},
      private_home(dir.path(), "none"), log);
  EXPECT_EQ(code, 0) << read_text(log);
  EXPECT_THAT(read_text(log), HasSubstr("[  PASSED  ] 1 test")) << read_text(log);
}

TEST(Secret, NoSessionBusAtAllFailsWithAClearText) {
  TempDir dir;
  auto env = private_home(dir.path(), "none");
  // Replaces the empty entry from private_home. With the variable merely unset, the bus library
  // could look for a bus elsewhere or start one; this socket does not exist, so connecting fails
  // at once.
  env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (dir.path() / "no-bus").string();
  const fs::path log = dir.path() / "child.log";
  const int code = run_child({"timeout", "60", self_path(), kProbeFilter}, env, log);
  EXPECT_EQ(code, 0) << read_text(log);
  EXPECT_THAT(read_text(log), HasSubstr("[  PASSED  ] 1 test")) << read_text(log);
}

TEST(Secret, UnreadableFormsAreRefusedWithoutTheKeyring) {
  // These run in the parent with no private bus, so each must be refused by its form alone.
  // "short" is valid base64 but too few bytes, and the last is recognised by its prefix, so it
  // gets a text of its own.
  const std::pair<std::string, std::string> cases[] = {
      {"hunter2", "无法解开保存的密码：内容格式不对，请重新输入密码"},
      {"", "无法解开保存的密码：内容格式不对，请重新输入密码"},
      {"pks1:", "无法解开保存的密码：内容格式不对，请重新输入密码"},
      {"pks1:not base64!", "无法解开保存的密码：内容格式不对，请重新输入密码"},
      {"pks1:" + base64_of("short"), "无法解开保存的密码：内容格式不对，请重新输入密码"},
      {"dpapi1:AAAA", "无法解开保存的密码：它是在 Windows 上保存的，请重新输入密码"},
  };
  for (const auto& [sealed, message] : cases) {
    auto opened = unprotect_secret(sealed);
    ASSERT_FALSE(opened) << sealed;
    EXPECT_EQ(opened.error(), message);
  }
}

}  // namespace
}  // namespace pennark::platform

namespace pennark::platform {
namespace {

TEST(Secret, KeyringFailuresTellSilenceFromAnAnswer) {
  struct Case {
    // A code means something only within its domain, so both are needed to tell one failure from
    // another.
    GQuark domain;
    int code;
    const char* begins;
  };
  // Two errors mean nobody answered, one means the request was cancelled, and the last two are
  // answers from a running service, so they must not be reported as silence.
  const Case cases[] = {
      {G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN, "无法加密保存密码：系统密钥环（Secret Service）没有响应（boom）"},
      {G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "无法加密保存密码：系统密钥环（Secret Service）没有响应（boom）"},
      {G_IO_ERROR, G_IO_ERROR_CANCELLED, "无法加密保存密码：系统密钥环的请求被取消了（boom）"},
      {G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT, "无法加密保存密码：系统密钥环拒绝了请求（boom）"},
      {G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED, "无法加密保存密码：系统密钥环拒绝了请求（boom）"},
  };
  for (const Case& c : cases) {
    GError* error = g_error_new_literal(c.domain, c.code, "boom");
    EXPECT_THAT(keyring_failure("无法加密保存密码", error), StartsWith(c.begins));
    // The error still belongs to the test after keyring_failure has read it.
    g_error_free(error);
  }
}

}  // namespace
}  // namespace pennark::platform
