#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace pennark::platform {

// Protects a text with the operating system's per-user protection of
// secrets and returns a printable form that can be stored anywhere; only the
// same user on the same machine can turn it back. Nothing is stored in the
// clear: without the facility (a Linux session with no Secret Service) the
// call fails with a user message.
//
// Linux: a random AES-256-GCM key kept in the Secret Service (libsecret)
// seals the text; the form is "pks1:" + base64(nonce | ciphertext | tag).
// Windows: DPAPI for the current user; the form is "dpapi1:" + base64(blob).
std::expected<std::string, std::string> protect_secret(std::string_view text);

// The text that protect_secret sealed, or a user message.
std::expected<std::string, std::string> unprotect_secret(std::string_view sealed);

}  // namespace pennark::platform
