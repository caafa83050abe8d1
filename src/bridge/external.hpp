#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "bridge/bridge.hpp"

namespace pennark::bridge {

// Hands an address to the system's browser or mail program (the platform's
// call, on the UI thread).
using UrlOpener = std::function<std::expected<void, std::string>(const std::string& url)>;

// The page asks for addresses found in PDFs, which anyone may have written:
// only the web and mail are opened. A file:, javascript: or program-specific
// scheme would have the system open or run something on this machine.
std::expected<std::string, std::string> checked_external_url(std::string_view url);

// "open_external" {url}: opens a checked address with `open`; resolves with null.
Command open_external_command(UrlOpener open);

}  // namespace pennark::bridge
