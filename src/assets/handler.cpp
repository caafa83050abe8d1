/*
 * Answers a request for a UI file. handle turns the request path into a served path, tries the
 * installed update first and the built-in table second, and ends in a 404. Both kinds of file go
 * through ok_response, and assemble checks the headers of each response before it leaves.
 */
#include "assets/handler.hpp"

#include "assets/content_type.hpp"

namespace pennark::assets {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Refuses spaces, control characters, colons and bytes from 0x7f up. The unsigned type matters: as
// signed chars, high bytes would compare as negative.
bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= 0x20 || c >= 0x7f || c == ':') return false;
  }
  return true;
}

// Refuses line breaks, which would otherwise start a new header. Tabs and bytes from 0x80 up pass.
bool valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// Files under assets/ may be cached for a year without asking again, so changed content there
// needs a new name.
Response ok_response(const std::string& served_path, std::string body) {
  std::string type = content_type_for(served_path, body);
  std::string cache = served_path.starts_with("assets/") ? "public, max-age=31536000, immutable" : "no-cache";
  return assemble(
      200,
      {{"Content-Type", std::move(type)}, {"Access-Control-Allow-Origin", "*"}, {"Cache-Control", std::move(cache)}},
      std::move(body));
}

}  // namespace

// "/assets/a.js" gives "assets/a.js", while "/v1.2/list" gives "index.html" because only the last
// segment is searched for a dot.
std::string served_path_of(std::string_view request_path) {
  while (request_path.starts_with('/')) request_path.remove_prefix(1);
  const auto slash = request_path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? request_path : request_path.substr(slash + 1);
  if (request_path.empty() || last.find('.') == std::string_view::npos) return "index.html";
  return std::string(request_path);
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Two characters must follow the percent sign: "a%41" becomes "aA", while "%4" is kept as it
    // is.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::optional<std::string> read_builtin(const FileTable& builtin, std::string_view served_path) {
  const std::string decoded = percent_decode(served_path);
  for (const std::string& candidate :
       {decoded, decoded + ".html", decoded + "/index.html", std::string("index.html")}) {
    if (auto bytes = builtin.read("/" + candidate)) return bytes;
  }
  return std::nullopt;
}

Response assemble(int status, std::vector<std::pair<std::string, std::string>> headers, std::string body) {
  for (const auto& [name, value] : headers) {
    if (!valid_header_name(name) || !valid_header_value(value)) {
      return Response{500, {{"Content-Type", "text/plain; charset=utf-8"}}, "asset error"};
    }
  }
  return Response{status, std::move(headers), std::move(body)};
}

Response handle(const Request& request, const FileTable& builtin, InstalledFiles& installed) {
  const std::string served = served_path_of(request.path);
  // The installed lookup gets the path still percent-encoded; only the built-in lookup decodes it.
  if (auto bytes = installed.read(served)) return ok_response(served, std::move(*bytes));
  if (auto bytes = read_builtin(builtin, served)) return ok_response(served, std::move(*bytes));
  return assemble(404, {{"Content-Type", "text/plain; charset=utf-8"}, {"Access-Control-Allow-Origin", "*"}},
                  "not found");
}

}  // namespace pennark::assets
