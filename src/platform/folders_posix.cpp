#include "platform/folders.hpp"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace pennark::platform {
namespace {

// XDG base directory lookup: the variable when it holds an absolute path,
// else the fallback under the home folder.
std::expected<std::filesystem::path, std::string> xdg_base(const char* variable, const char* fallback) {
  if (const char* value = std::getenv(variable); value && value[0] == '/') {
    return std::filesystem::path(value);
  }
  const char* home = std::getenv("HOME");
  if (!home || home[0] != '/') {
    if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir && entry->pw_dir[0] == '/') {
      home = entry->pw_dir;
    }
  }
  if (!home || home[0] != '/') {
    return std::unexpected(std::string("没有 ") + variable + "，也找不到用户主目录");
  }
  return std::filesystem::path(home) / fallback;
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

}  // namespace pennark::platform
