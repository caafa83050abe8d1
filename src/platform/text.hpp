#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace pennark::platform {

// Paths from and to UTF-8 text on every system. On Windows a path built from
// a plain std::string would be read in the ANSI code page and a Chinese name
// would come out garbled.
inline std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

inline std::string utf8_of(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// The system's own description of an error, as UTF-8. On Windows the text
// comes from FormatMessageW in the user's language; std::error_code's
// message() would give it in the ANSI code page.
std::string error_text(const std::error_code& error);

// error_text of the calling thread's last system error (errno, GetLastError).
std::string last_error_text();

}  // namespace pennark::platform
