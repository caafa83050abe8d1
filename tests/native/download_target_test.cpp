/*
 * Pins down where a download lands: how a suggested name is cut down to one file name, how a
 * number is added when that name is taken, and which folder is chosen. The first test is a plain
 * table of names; the others run on a fixture that gives each test its own directory, since their
 * results depend on what exists on disk. The folder test also changes environment variables, which
 * belong to the whole process and are put back as its scope ends.
 */
#include "platform/download_target.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "fixtures/temp_dir.hpp"
#include "platform/folders.hpp"
#include "platform/text.hpp"

namespace pennark::platform {
namespace {

namespace fs = std::filesystem;

// Both kinds of slash separate, so just the part after the last one counts: "dir/" leaves nothing.
// Control characters vanish, while characters such as ? and | each become an underscore, so the
// three in >:" give three. Trailing dots and spaces go too, and a name with nothing left becomes
// "download".
TEST(DownloadFileName, KeepsOnePlainName) {
  const struct {
    std::string suggested;
    std::string expected;
  } cases[] = {
      {"墨舟备份-20260303-0905.pennark", "墨舟备份-20260303-0905.pennark"},
      {"../../.bashrc", ".bashrc"},
      {"/etc/passwd", "passwd"},
      {"..\\..\\evil.exe", "evil.exe"},
      {"a\nb\tc\x7f.pdf", "abc.pdf"},
      {"what?<now>:\"x\"|*.pdf", "what__now___x___.pdf"},
      {"..", "download"},
      {"", "download"},
      {"dir/", "download"},
      {"name. . ", "name"},
  };
  for (const auto& c : cases) EXPECT_EQ(download_file_name(c.suggested), c.expected) << c.suggested;
}

class TempFolder : public ::testing::Test {
 protected:
  // The stream is a temporary, so the file is closed and on disk when the statement ends.
  void touch(const std::string& name) { std::ofstream(folder_ / path_from_utf8(name)) << "x"; }
  pennark::testing::TempDir temp_{"pennark-downloads"};
  // Must stay below temp_: members are initialized in the order they are declared.
  const fs::path folder_ = temp_.path();
};

TEST_F(TempFolder, NumbersTheNameUntilItIsFree) {
  const std::string name = "墨舟备份-20260303-0905.pennark";
  EXPECT_EQ(unique_download_path(folder_, name).value(), folder_ / path_from_utf8(name));
  touch(name);
  touch("墨舟备份-20260303-0905 (1).pennark");
  EXPECT_EQ(unique_download_path(folder_, name).value(),
            folder_ / path_from_utf8("墨舟备份-20260303-0905 (2).pennark"));

  // The number goes before the last extension only. A name without one, or with nothing but a
  // leading dot, gets it at the end.
  touch("notes");
  EXPECT_EQ(unique_download_path(folder_, "notes").value(), folder_ / "notes (1)");
  touch(".pennark");
  EXPECT_EQ(unique_download_path(folder_, ".pennark").value(), folder_ / ".pennark (1)");
  touch("a.tar.gz");
  EXPECT_EQ(unique_download_path(folder_, "a.tar.gz").value(), folder_ / "a.tar (1).gz");

  // A dangling link is taken too: saving through it would write elsewhere.
  fs::create_symlink(folder_ / "nowhere", folder_ / "link.pdf");
  EXPECT_EQ(unique_download_path(folder_, "link.pdf").value(), folder_ / "link (1).pdf");
}

TEST_F(TempFolder, AFolderThatIsAFileIsAnError) {
  touch("plain");
  EXPECT_FALSE(unique_download_path(folder_ / "plain", "x.pdf").has_value());
}

// Sets or clears environment variables for one test and puts them back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    // Copied at once, because the setenv or unsetenv below may invalidate the pointer getenv
    // returned. An unset variable leaves old_ without a value, which the destructor tells apart
    // from an empty one.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  // Not a copy: the name must outlive this object, as the string literals used here do.
  const char* name_;
  std::optional<std::string> old_;
};

TEST_F(TempFolder, DownloadsFolderFollowsTheXdgUserDirs) {
  const fs::path home = folder_ / "home";
  const fs::path config = folder_ / "config";
  fs::create_directories(config);
  ScopedEnv home_env("HOME", home.string());
  ScopedEnv config_env("XDG_CONFIG_HOME", config.string());
  ScopedEnv download_env("XDG_DOWNLOAD_DIR", std::nullopt);

  // With neither the variable nor user-dirs.dirs present, the answer falls back to Downloads under
  // HOME, though that home folder was never created.
  EXPECT_EQ(downloads_dir().value(), home / "Downloads");
  std::ofstream(config / "user-dirs.dirs") << "# written by xdg-user-dirs-update\n"
                                              "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
                                              "XDG_DOWNLOAD_DIR=\"$HOME/下载\"\n";
  // $HOME in the file is replaced by the value set above. Rewriting the file below changes the
  // next answer, so it is not remembered from the first call.
  EXPECT_EQ(downloads_dir().value(), home / path_from_utf8("下载"));
  std::ofstream(config / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"/srv/incoming\"\n";
  EXPECT_EQ(downloads_dir().value(), fs::path("/srv/incoming"));

  // The variable wins over the file, which still says /srv/incoming. This object saved the unset
  // state and is destroyed before download_env, so the value from before the test comes back last.
  ScopedEnv explicit_env("XDG_DOWNLOAD_DIR", (folder_ / "chosen").string());
  EXPECT_EQ(downloads_dir().value(), folder_ / "chosen");
}

}  // namespace
}  // namespace pennark::platform
