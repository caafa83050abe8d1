/*
 * Turns a suggested download name into a path that is not yet taken. The name is first cleaned
 * byte by byte, then tried in the folder as it is and with rising numbers until no entry has it.
 * The automatic variant creates the Downloads folder before searching it, and failures come back
 * as text.
 */
#include "platform/download_target.hpp"

#include "platform/folders.hpp"
#include "platform/text.hpp"

#include <string_view>
#include <system_error>

namespace pennark::platform {

namespace fs = std::filesystem;

std::string download_file_name(std::string_view suggested) {
  if (const auto slash = suggested.find_last_of("/\\"); slash != std::string_view::npos) {
    suggested.remove_prefix(slash + 1);
  }
  std::string name;
  for (const char c : suggested) {
    // Bytes of multi-byte UTF-8 characters are 0x80 and up; as a signed char they would be
    // negative and fall to the `< 0x20` test.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) continue;
    name += std::string_view("<>:\"|?*").find(c) != std::string_view::npos ? '_' : c;
  }
  // Windows drops trailing dots and spaces itself, which could turn the name into "..".
  while (!name.empty() && (name.back() == ' ' || name.back() == '.')) name.pop_back();
  // A suggestion such as "a/.." is cut to ".." and then to nothing, which ends here.
  if (name.empty()) return "download";
  return name;
}

std::expected<std::filesystem::path, std::string> unique_download_path(const std::filesystem::path& folder,
                                                                       const std::string& name) {
  const fs::path plain = path_from_utf8(name);
  // ".pennark" alone is a stem without an extension, so the number goes at its end.
  const std::string base = utf8_of(plain.stem());
  // Only the last extension counts: "a.tar.gz" gives "a.tar (1).gz".
  const std::string extension = utf8_of(plain.extension());
  for (int n = 0; n < 10000; ++n) {
    const std::string candidate = n == 0 ? name : base + " (" + std::to_string(n) + ")" + extension;
    const fs::path path = folder / path_from_utf8(candidate);
    std::error_code error;
    // symlink_status: a dangling link still takes the name.
    const auto status = fs::symlink_status(path, error);
    // Other errors must stop the search, because `exists` is false for an unknown status and the
    // name would pass as free.
    if (error && error != std::errc::no_such_file_or_directory) {
      return std::unexpected("无法检查下载目录：" + error_text(error));
    }
    if (!fs::exists(status)) return path;
  }
  return std::unexpected(std::string("下载目录里同名的文件太多"));
}

std::expected<std::filesystem::path, std::string> automatic_download_path(const std::string& name) {
  auto folder = downloads_dir();
  if (!folder) return std::unexpected(folder.error());
  std::error_code error;
  fs::create_directories(*folder, error);
  if (error) return std::unexpected("无法创建下载目录：" + error_text(error));
  return unique_download_path(*folder, name);
}

}  // namespace pennark::platform
