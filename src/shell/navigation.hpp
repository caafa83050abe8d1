#pragma once

// Which addresses the page may go to and what its requests answer with: the
// same for every backend, kept apart from the web views so they can be tested
// without one.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pennark::shell {

// "scheme://host/" for a URL, the URL itself when it has no "://".
inline std::string origin_of(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const auto path = url.find_first_of("/?#", scheme_end + 3);
  return std::string(url.substr(0, path == std::string_view::npos ? url.size() : path)) + "/";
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

// What the page may load and run. The bridge can start programs and read the
// NAS password, so an injected script must find nothing to run with: no
// inline script, no eval (WebAssembly compiles, for pdf.js's decoders), no
// request off the app origin, no frames, forms or plugins. Workers take the
// policy of their own response, which is why every response carries it.
inline constexpr const char* kContentSecurityPolicy =
    "default-src 'none'; script-src 'self' 'wasm-unsafe-eval'; worker-src 'self' blob:; connect-src 'self'; "
    "img-src 'self' blob: data:; style-src 'self'; font-src 'self' data:; frame-src 'none'; "
    "object-src 'none'; base-uri 'none'; form-action 'none'";

// Adds the policy to an app-scheme response, in place of any it had.
inline void add_security_headers(std::vector<std::pair<std::string, std::string>>& headers) {
  std::erase_if(headers, [](const auto& header) {
    std::string name = header.first;
    for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return name == "content-security-policy";
  });
  headers.emplace_back("Content-Security-Policy", kContentSecurityPolicy);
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

}  // namespace pennark::shell
