#pragma once

// The plain decisions of the WebView2 backend, kept apart from COM so they
// can be tested without a web view.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pennark::shell::webview2 {

// "scheme://host/" for a URL, the URL itself when it has no "://".
inline std::string origin_of(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const auto path = url.find_first_of("/?#", scheme_end + 3);
  return std::string(url.substr(0, path == std::string_view::npos ? url.size() : path)) + "/";
}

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

// The page may navigate within the app origin, the development server it
// was started from, and about:blank; anything else (a dropped file, a link
// off the app) is refused.
inline bool allowed_navigation(std::string_view target, std::string_view app_origin, std::string_view start_url) {
  if (target == "about:blank") return true;
  if (origin_of(target) == app_origin) return true;
  return !start_url.empty() && origin_of(target) == origin_of(start_url);
}

// The page's own files (object URLs it made) are saved; any other
// download is refused.
inline bool is_page_download(std::string_view uri, std::string_view app_origin) {
  return uri.starts_with("blob:") && uri.substr(5).starts_with(app_origin);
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

inline const char* reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 404:
      return "Not Found";
    default:
      return "Internal Server Error";
  }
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
