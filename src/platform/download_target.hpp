#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace pennark::platform {

// The name a page suggests for a download, cut down to one plain file name:
// the part after the last slash or backslash, without control characters or
// characters Windows refuses, never "." or ".." ("download" then). UTF-8.
std::string download_file_name(std::string_view suggested);

// Where a download saved without asking goes: `name` in `folder`, or, when
// that exists, "{stem} (1){ext}", "{stem} (2){ext}" … so nothing is
// overwritten. `name` is UTF-8 and already a plain file name.
std::expected<std::filesystem::path, std::string> unique_download_path(const std::filesystem::path& folder,
                                                                       const std::string& name);

// A download saved without asking (automation): a free name for `name` in the
// user's Downloads folder, which is made when missing.
std::expected<std::filesystem::path, std::string> automatic_download_path(const std::string& name);

}  // namespace pennark::platform
