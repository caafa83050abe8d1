/*
 * Finds the per-user folders through the Windows known-folder API. One helper fetches the path or
 * the system's error text, and the public functions prefix that text with the folder wanted. Data
 * and cache paths end in the identifier.
 */
#include "platform/folders.hpp"

#include "platform/win32.hpp"

#include <shlobj.h>

namespace pennark::platform {
namespace {

std::expected<std::filesystem::path, std::string> known_folder(REFKNOWNFOLDERID id) {
  PWSTR raw = nullptr;
  HRESULT hr = SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &raw);
  if (FAILED(hr)) {
    // The shell's string must be freed even after a failure; CoTaskMemFree ignores null.
    CoTaskMemFree(raw);
    return std::unexpected(system_message(static_cast<DWORD>(hr)));
  }
  std::filesystem::path folder(raw);
  CoTaskMemFree(raw);
  return folder;
}

}  // namespace

std::expected<std::filesystem::path, std::string> app_data_dir() {
  auto base = known_folder(FOLDERID_RoamingAppData);
  if (!base) return std::unexpected("拿不到应用数据目录：" + base.error());
  return *base / kIdentifier;
}

std::expected<std::filesystem::path, std::string> cache_dir() {
  // Local, not roaming, so cached files stay on this machine.
  auto base = known_folder(FOLDERID_LocalAppData);
  if (!base) return std::unexpected("拿不到缓存目录：" + base.error());
  return *base / kIdentifier;
}

std::expected<std::filesystem::path, std::string> downloads_dir() {
  auto folder = known_folder(FOLDERID_Downloads);
  if (!folder) return std::unexpected("拿不到下载目录：" + folder.error());
  return *folder;
}

}  // namespace pennark::platform
