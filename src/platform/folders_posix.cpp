#include "platform/folders.hpp"

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string_view>
#include <pwd.h>
#include <unistd.h>

namespace pennark::platform {
namespace {

std::expected<std::filesystem::path, std::string> home_dir() {
  const char* home = std::getenv("HOME");
  if (!home || home[0] != '/') {
    if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir && entry->pw_dir[0] == '/') {
      home = entry->pw_dir;
    }
  }
  if (!home || home[0] != '/') return std::unexpected(std::string("找不到用户主目录"));
  return std::filesystem::path(home);
}

// XDG base directory lookup: the variable when it holds an absolute path,
// else the fallback under the home folder.
std::expected<std::filesystem::path, std::string> xdg_base(const char* variable, const char* fallback) {
  if (const char* value = std::getenv(variable); value && value[0] == '/') {
    return std::filesystem::path(value);
  }
  auto home = home_dir();
  if (!home) return std::unexpected(std::string("没有 ") + variable + "，也找不到用户主目录");
  return *home / fallback;
}

// The value of XDG_DOWNLOAD_DIR in user-dirs.dirs: a quoted "$HOME/…" or
// absolute path; anything else is not used.
std::optional<std::filesystem::path> user_dirs_download(const std::filesystem::path& config,
                                                        const std::filesystem::path& home) {
  std::ifstream file(config / "user-dirs.dirs");
  constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=\"";
  std::string line;
  while (std::getline(file, line)) {
    const auto start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line.compare(start, kKey.size(), kKey) != 0) continue;
    const auto value_start = start + kKey.size();
    const auto end = line.find('"', value_start);
    if (end == std::string::npos) continue;
    const std::string value = line.substr(value_start, end - value_start);
    if (value.starts_with("$HOME/")) return home / value.substr(6);
    if (value == "$HOME") return home;
    if (value.starts_with('/')) return std::filesystem::path(value);
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::filesystem::path, std::string> app_data_dir() {
  auto base = xdg_base("XDG_DATA_HOME", ".local/share");
  if (!base) return std::unexpected("拿不到应用数据目录：" + base.error());
  return *base / kIdentifier;
}

std::expected<std::filesystem::path, std::string> cache_dir() {
  auto base = xdg_base("XDG_CACHE_HOME", ".cache");
  if (!base) return std::unexpected("拿不到缓存目录：" + base.error());
  return *base / kIdentifier;
}

// An explicit XDG_DOWNLOAD_DIR in the environment wins over the user-dirs
// file, so a test or a launcher can point downloads elsewhere.
std::expected<std::filesystem::path, std::string> downloads_dir() {
  if (const char* value = std::getenv("XDG_DOWNLOAD_DIR"); value && value[0] == '/') {
    return std::filesystem::path(value);
  }
  auto home = home_dir();
  if (!home) return std::unexpected("拿不到下载目录：" + home.error());
  auto config = xdg_base("XDG_CONFIG_HOME", ".config");
  if (config) {
    if (auto found = user_dirs_download(*config, *home)) return *found;
  }
  return *home / "Downloads";
}

}  // namespace pennark::platform
