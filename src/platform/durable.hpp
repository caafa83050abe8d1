#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pennark::platform {

// Files that must survive a power cut once they are reported written: the
// bytes reach the disk before the call returns, and a rename is flushed with
// its folder, so a committed name never stands for empty or missing content.
// Each returns nothing, or the system's reason.

// Writes the whole file, replacing it, and flushes it to the disk.
std::optional<std::string> write_file_durably(const std::filesystem::path& path, std::string_view bytes);

// Renames `from` over `to` and flushes the change of the folder.
std::optional<std::string> rename_durably(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace pennark::platform
