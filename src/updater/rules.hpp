#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pennark::updater {

// The manifest URL: the command's argument, else PENNARK_UPDATE_URL, else the
// built-in default; the first that is not blank, used as given.
std::string manifest_url(const std::optional<std::string>& argument,
                         const std::function<std::optional<std::string>(const char*)>& getenv);

// The address every update download must have: https, or plain http to this
// machine only (host exactly "localhost" or "127.0.0.1", any port). Nothing,
// or the refusal text.
std::optional<std::string> check_download_url(std::string_view url);

// Where a build's blobs live: the web part's base, else the manifest URL up
// to its last "/"; always ending in exactly one "/".
std::expected<std::string, std::string> blob_base_url(std::string_view web_base, std::string_view manifest_url);

// The numbers of a version text; see compare_versions.
std::vector<std::uint64_t> parse_version(std::string_view version);
// Element by element, a missing element counting as 0.
std::strong_ordering compare_versions(std::string_view a, std::string_view b);

// 64 lowercase hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// Checks a detached Ed25519 signature (base64 text, white space around it
// allowed) over the exact bytes, against a PEM public key. Nothing, or why
// it does not hold.
std::optional<std::string> signature_problem(std::string_view bytes, std::string_view signature_b64,
                                             std::string_view public_key_pem);

}  // namespace pennark::updater
