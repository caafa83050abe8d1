/*
 * Gathers the names the program shows, taking product name and version from the version header's
 * constants.
 */
#pragma once

#include "main/version.hpp"

namespace pennark::identity {

inline constexpr const char* kProductName = version::kProductName;
inline constexpr const char* kVersion = version::kText;
inline constexpr const char* kWindowLabel = "main";
inline constexpr const char* kWindowTitle = "墨舟";

}  // namespace pennark::identity
