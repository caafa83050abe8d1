#pragma once

namespace pennark::identity {

inline constexpr const char* kProductName = "Pennark";
inline constexpr const char* kVersion = "0.3.3";
inline constexpr const char* kWindowLabel = "main";
inline constexpr const char* kWindowTitle = "墨舟";

}  // namespace pennark::identity
