/*
 * Writes and renames files through Win32 calls that push the change to the disk before returning.
 * Errors while writing are kept in one variable, so each path after a successful open reaches the
 * single CloseHandle.
 */
#include "platform/durable.hpp"

#include <algorithm>

#include "platform/win32.hpp"

namespace pennark::platform {

std::optional<std::string> write_file_durably(const std::filesystem::path& path, std::string_view bytes) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return system_message(GetLastError());
  std::optional<std::string> failure;
  while (!bytes.empty() && !failure) {
    // WriteFile takes a 32-bit count, so large content goes in pieces of at most 1 GiB; 2.5 GiB
    // needs at least three calls.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(file, bytes.data(), chunk, &written, nullptr)) {
      failure = system_message(GetLastError());
    } else {
      bytes.remove_prefix(written);
    }
  }
  if (!failure && !FlushFileBuffers(file)) failure = system_message(GetLastError());
  // A close error is reported only when nothing failed earlier, so the first reason survives.
  if (!CloseHandle(file) && !failure) failure = system_message(GetLastError());
  return failure;
}

// MOVEFILE_WRITE_THROUGH returns only once the move is on the disk; Windows
// has no separate flush of a folder.
std::optional<std::string> rename_durably(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Without MOVEFILE_COPY_ALLOWED, a move to another volume fails instead of becoming a copy.
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return system_message(GetLastError());
  }
  return std::nullopt;
}

}  // namespace pennark::platform
