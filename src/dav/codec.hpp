#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace pennark::dav {

// Standard base64 with "=" padding, no line breaks.
std::string base64_encode(std::string_view bytes);

// Strict standard base64: the length is a multiple of four, padding only at
// the end, nothing outside the alphabet and no stray bits in the last group.
// The error is a one-line description of the first fault.
std::expected<std::string, std::string> base64_decode(std::string_view text);

bool is_valid_utf8(std::string_view bytes);

// Decodes UTF-8, replacing each maximal invalid subsequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace pennark::dav
