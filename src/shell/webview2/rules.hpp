#pragma once

// The plain decisions of the WebView2 backend, kept apart from COM so they
// can be tested without a web view; those every backend shares are in
// shell/navigation.hpp.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/navigation.hpp"

namespace pennark::shell::webview2 {


// The path of a request to the app origin: what follows the host, without
// query or fragment, "/" when there is nothing. Not percent-decoded: the
// asset handler does that itself where it needs to.
inline std::string request_path(std::string_view uri) {
  const auto scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) return "/";
  const auto start = uri.find_first_of("/?#", scheme_end + 3);
  if (start == std::string_view::npos || uri[start] != '/') return "/";
  const auto end = uri.find_first_of("?#", start);
  return std::string(uri.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

// Response headers as WebView2 takes them: "Name: value" lines joined by CRLF.
inline std::string header_block(const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string block;
  for (const auto& [name, value] : headers) {
    if (!block.empty()) block += "\r\n";
    block += name + ": " + value;
  }
  return block;
}

// A short text shown in place of the page, as a document of its own.
inline std::string message_page(std::string_view text) {
  std::string escaped;
  for (char c : text) {
    switch (c) {
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '&':
        escaped += "&amp;";
        break;
      default:
        escaped += c;
    }
  }
  return "<!doctype html><html lang=\"zh-CN\"><meta charset=\"utf-8\"><body style=\"font:16px sans-serif;"
         "display:grid;place-items:center;height:90vh;margin:0\"><p>" +
         escaped + "</p></body></html>";
}

}  // namespace pennark::shell::webview2
