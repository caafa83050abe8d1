// The Win32 platform files, run under Wine: known folders, DPAPI, UTF-8 at
// the Win32 boundary (Chinese folder names), system error texts, and
// starting a process without waiting for it.
#include <windows.h>

#include <shellapi.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "assets/handler.hpp"
#include "platform/download_target.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"
#include "platform/secret.hpp"
#include "platform/text.hpp"
#include "platform/win32.hpp"
#include "updater/installed_files.hpp"
#include "updater/updater.hpp"

namespace pennark::platform {
namespace {

namespace fs = std::filesystem;

// A folder name no ANSI code page of a Western system can hold.
const std::string kChinese = "墨舟 测试-数据";

std::wstring known_folder(REFKNOWNFOLDERID id) {
  PWSTR raw = nullptr;
  EXPECT_TRUE(SUCCEEDED(SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &raw)));
  std::wstring path = raw ? raw : L"";
  CoTaskMemFree(raw);
  return path;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(Text, Utf8AndUtf16RoundTrip) {
  for (const std::string& text : {std::string(), std::string("plain"), kChinese, std::string("笔迹 ✍️ 𠀀")}) {
    EXPECT_EQ(narrow(widen(text)), text);
  }
  EXPECT_EQ(widen("墨舟"), std::wstring(L"\u58a8\u821f"));
  EXPECT_EQ(utf8_of(path_from_utf8(kChinese)), kChinese);
  EXPECT_EQ(path_from_utf8(kChinese).wstring(), widen(kChinese));
}

TEST(Text, SystemErrorsAreTheSystemsOwnWords) {
  // Whatever the language, the text is the system's sentence, not a number
  // or the C runtime's "Unknown error".
  const std::string missing = system_message(ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(missing.empty());
  EXPECT_EQ(missing.find("Unknown error"), std::string::npos);
  EXPECT_EQ(missing.find("错误 0x"), std::string::npos);
  EXPECT_NE(missing.back(), '\n');
  EXPECT_EQ(error_text(std::error_code(ERROR_FILE_NOT_FOUND, std::system_category())), missing);
  EXPECT_EQ(system_message(0xDEADBEEF), "错误 0xDEADBEEF");

  std::error_code failure;
  (void)fs::file_size(fs::temp_directory_path() / path_from_utf8(kChinese + "-没有这个文件"), failure);
  ASSERT_TRUE(failure);
  EXPECT_FALSE(error_text(failure).empty());
}

TEST(Folders, KnownFoldersFollowedByTheIdentifier) {
  auto data = app_data_dir();
  auto cache = cache_dir();
  ASSERT_TRUE(data) << data.error();
  ASSERT_TRUE(cache) << cache.error();
  EXPECT_EQ(*data, fs::path(known_folder(FOLDERID_RoamingAppData)) / "com.pennark.desktop");
  EXPECT_EQ(*cache, fs::path(known_folder(FOLDERID_LocalAppData)) / "com.pennark.desktop");
  auto downloads = downloads_dir();
  ASSERT_TRUE(downloads) << downloads.error();
  EXPECT_EQ(*downloads, fs::path(known_folder(FOLDERID_Downloads)));
}

// A download saved without asking takes a free name in a folder whose name
// the ANSI code page cannot hold; nothing there is overwritten.
TEST(Folders, DownloadsTakeAFreeNameInAChineseFolder) {
  const fs::path folder = fs::temp_directory_path() / path_from_utf8(kChinese + "-下载");
  fs::remove_all(folder);
  fs::create_directories(folder);
  const std::string name = download_file_name("..\\墨舟备份:20260303.pennark");
  EXPECT_EQ(name, "墨舟备份_20260303.pennark");
  for (const char* expected :
       {"墨舟备份_20260303.pennark", "墨舟备份_20260303 (1).pennark", "墨舟备份_20260303 (2).pennark"}) {
    auto path = unique_download_path(folder, name);
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(utf8_of(path->filename()), expected);
    std::ofstream(*path) << "kept";
  }
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::ifstream file(entry.path());
    std::string text;
    file >> text;
    EXPECT_EQ(text, "kept") << utf8_of(entry.path());
  }
  fs::remove_all(folder);
}

// Where the user's shell folders are kept (Wine has no SHSetKnownFolderPath).
constexpr const wchar_t* kShellFolders = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";

// Points the user's AppData elsewhere for one test and puts the value back as
// it was stored (unexpanded, same type, or absent) however the test ends, so
// later tests in the same prefix see the real folder.
class RoamingAppDataSwap {
 public:
  RoamingAppDataSwap() {
    DWORD bytes = 0;
    const DWORD flags = RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND;
    if (RegGetValueW(HKEY_CURRENT_USER, kShellFolders, L"AppData", flags, &type_, nullptr, &bytes) == ERROR_SUCCESS) {
      std::wstring raw(bytes / sizeof(wchar_t), L'\0');
      if (RegGetValueW(HKEY_CURRENT_USER, kShellFolders, L"AppData", flags, &type_, raw.data(), &bytes) ==
          ERROR_SUCCESS) {
        raw.resize(std::wcslen(raw.c_str()));
        saved_ = std::move(raw);
      }
    }
  }
  ~RoamingAppDataSwap() {
    if (saved_) {
      RegSetKeyValueW(HKEY_CURRENT_USER, kShellFolders, L"AppData", type_, saved_->c_str(),
                      static_cast<DWORD>((saved_->size() + 1) * sizeof(wchar_t)));
    } else {
      RegDeleteKeyValueW(HKEY_CURRENT_USER, kShellFolders, L"AppData");
    }
  }
  RoamingAppDataSwap(const RoamingAppDataSwap&) = delete;
  RoamingAppDataSwap& operator=(const RoamingAppDataSwap&) = delete;

  LSTATUS point_at(const std::wstring& path) const {
    return RegSetKeyValueW(HKEY_CURRENT_USER, kShellFolders, L"AppData", REG_EXPAND_SZ, path.c_str(),
                           static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t)));
  }

 private:
  std::optional<std::wstring> saved_;
  DWORD type_ = REG_EXPAND_SZ;
};

// Removes a folder tree when the test ends, passed or not.
struct RemovedAtEnd {
  fs::path path;
  ~RemovedAtEnd() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

// The user's folders may carry Chinese names: the UI root is made there and
// installed files are served from it.
TEST(Folders, ChineseNamedAppDataHoldsTheInstalledFiles) {
  const RemovedAtEnd top{fs::temp_directory_path() / path_from_utf8(kChinese)};
  const fs::path roaming = top.path / path_from_utf8("漫游");
  fs::create_directories(roaming);
  // Declared after the folder so the registry is put back before it goes.
  const RoamingAppDataSwap swap;
  ASSERT_EQ(swap.point_at(roaming.wstring()), ERROR_SUCCESS);

  auto data = app_data_dir();
  ASSERT_TRUE(data) << data.error();
  EXPECT_EQ(*data, roaming / "com.pennark.desktop");
  EXPECT_NE(utf8_of(*data).find(kChinese), std::string::npos);

  updater::Environment environment;
  environment.app_data_dir = [] { return app_data_dir(); };
  updater::Updater updater(std::move(environment));
  auto state = updater.state();
  ASSERT_TRUE(state) << state.error();
  const fs::path blobs = roaming / "com.pennark.desktop" / "webui" / "blobs";
  ASSERT_TRUE(fs::is_directory(blobs));
  std::ofstream(blobs / "aaa", std::ios::binary) << "<title>已安装</title>";
  {
    std::lock_guard guard((*state)->lock);
    (*state)->installed.files = {{"index.html", "aaa"}};
  }
  updater::InstalledBlobs installed(updater);
  EXPECT_EQ(installed.read("index.html"), std::optional<std::string>("<title>已安装</title>"));
  {
    std::lock_guard guard((*state)->lock);
    (*state)->installed.files.clear();
  }
}

TEST(Secret, DpapiRoundTripOfAnyText) {
  for (const std::string& text :
       {std::string("s3cret:pass"), std::string("密码 with spaces ✓"), std::string(1000, 'x')}) {
    auto sealed = protect_secret(text);
    ASSERT_TRUE(sealed) << sealed.error();
    EXPECT_TRUE(sealed->starts_with("dpapi1:"));
    EXPECT_EQ(sealed->find(text), std::string::npos);
    auto opened = unprotect_secret(*sealed);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, text);
  }
}

TEST(Secret, ForeignOrDamagedFormsAreRefusedWithTexts) {
  auto linux_form = unprotect_secret("pks1:AAAA");
  ASSERT_FALSE(linux_form);
  EXPECT_NE(linux_form.error().find("另一种系统"), std::string::npos);

  auto garbage = unprotect_secret("dpapi1:!!!");
  ASSERT_FALSE(garbage);
  EXPECT_NE(garbage.error().find("内容格式不对"), std::string::npos);

  auto sealed = protect_secret("abc");
  ASSERT_TRUE(sealed);
  std::string damaged = *sealed;
  // A character of the blob's end, where its integrity check lies.
  const std::size_t at = damaged.size() - 6;
  damaged[at] = damaged[at] == 'A' ? 'B' : 'A';
  auto opened = unprotect_secret(damaged);
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().starts_with("无法解开保存的密码："));
}

// Splits a command line the way the started program will.
std::vector<std::wstring> split(const std::wstring& line) {
  int count = 0;
  LPWSTR* parts = CommandLineToArgvW(line.c_str(), &count);
  std::vector<std::wstring> out(parts, parts + count);
  LocalFree(parts);
  return out;
}

TEST(Process, CommandLinesSplitBackIntoTheArguments) {
  const std::vector<std::vector<std::wstring>> cases = {
      {L"C:\\Users\\张三\\AppData\\Local\\com.pennark.desktop\\update\\Pennark-setup.exe", L"/S", L"/UPDATE", L"/R"},
      {L"C:\\a b\\x.exe", L"with space", L""},
      {L"x.exe", L"quote\"inside", L"trailing\\", L"trailing space\\", L"\\\\server\\share\\"},
  };
  for (const auto& argv : cases) {
    const std::vector<std::wstring> args(argv.begin() + 1, argv.end());
    EXPECT_EQ(split(command_line(argv.front(), args)), argv);
  }
}

constexpr const wchar_t* kProbeFlag = L"--probe-marker";

// The child of the test below: it waits, then writes the arguments it was
// given, one per line, to the file named after the flag.
TEST(Process, ProbeRunsOnlyAsTheChildOfTheTestBelow) {
  const auto argv = split(GetCommandLineW());
  const auto flag = std::find(argv.begin(), argv.end(), std::wstring(kProbeFlag));
  if (flag == argv.end() || flag + 1 == argv.end()) GTEST_SKIP() << "only run by start_process";
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  std::ofstream out(fs::path(*(flag + 1)), std::ios::binary);
  for (auto arg = flag + 2; arg != argv.end(); ++arg) out << narrow(*arg) << "\n";
}

TEST(Process, StartsWithoutWaitingAndReportsFailures) {
  // The test program itself, started with a marker in a Chinese-named
  // folder and awkward arguments; start_process returns long before the
  // child writes them back.
  const fs::path folder = fs::temp_directory_path() / path_from_utf8("启动-" + kChinese);
  fs::create_directories(folder);
  const fs::path marker = folder / path_from_utf8("参数.txt");
  fs::remove(marker);
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  const std::vector<std::string> awkward = {"/S", "/UPDATE", "/R", "带 空格", "quote\"inside", "trailing\\"};
  std::vector<std::string> args = {"--gtest_filter=Process.ProbeRunsOnlyAsTheChildOfTheTestBelow", narrow(kProbeFlag),
                                   utf8_of(marker)};
  args.insert(args.end(), awkward.begin(), awkward.end());

  const auto before = std::chrono::steady_clock::now();
  auto started = start_process(fs::path(self), args);
  ASSERT_TRUE(started) << started.error();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(1000));
  EXPECT_FALSE(fs::exists(marker));
  std::string written;
  for (int i = 0; i < 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    written = read_all(marker);
    if (std::count(written.begin(), written.end(), '\n') == static_cast<long>(awkward.size())) break;
  }
  std::string expected;
  for (const auto& arg : awkward) expected += arg + "\n";
  EXPECT_EQ(written, expected);

  auto missing = start_process(folder / path_from_utf8("没有这个程序.exe"), {"/S"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), system_message(ERROR_FILE_NOT_FOUND));
  fs::remove_all(folder);
}

}  // namespace
}  // namespace pennark::platform
