#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace pennark::platform {

inline constexpr const char* kIdentifier = "com.pennark.desktop";

// The per-user folders named by the identifier. Neither is created here; the
// operation that needs one creates it.
std::expected<std::filesystem::path, std::string> app_data_dir();
std::expected<std::filesystem::path, std::string> cache_dir();
// The user's Downloads folder (XDG user dirs on Linux, the known folder on
// Windows); it may not exist yet.
std::expected<std::filesystem::path, std::string> downloads_dir();

}  // namespace pennark::platform
