/*
 * Decides which addresses may leave the page for the system and wraps that check in a command. The
 * command checks first, then calls the opener it was given, and turns either failure into a
 * message for the page.
 */
#include "bridge/external.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace pennark::bridge {
namespace {

constexpr std::string_view kRefused = "只能打开 http、https 和 mailto 链接";

// The unsigned char parameter matters: tolower is undefined for negative values, which bytes above
// 0x7f may be as plain char.
std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

std::expected<std::string, std::string> checked_external_url(std::string_view url) {
  // Spaces and control characters would let the shell's parser see another address than the one shown.
  const bool plain = !url.empty() && std::ranges::all_of(url, [](unsigned char c) { return c > 0x20 && c != 0x7f; });
  const auto colon = url.find(':');
  if (!plain || colon == std::string_view::npos) return std::unexpected(std::string(kRefused));
  const std::string scheme = lower(url.substr(0, colon));
  const std::string_view rest = url.substr(colon + 1);
  if (scheme == "mailto") {
    if (rest.empty()) return std::unexpected(std::string(kRefused));
    return std::string(url);
  }
  if (scheme != "http" && scheme != "https") return std::unexpected(std::string(kRefused));
  // A host is required: "https:foo" or "https:///x" names no site.
  if (!rest.starts_with("//") || rest.size() == 2 || rest[2] == '/' || rest[2] == '?' || rest[2] == '#')
    return std::unexpected(std::string(kRefused));
  return std::string(url);
}

Command open_external_command(UrlOpener open) {
  return {"open_external",
          Runs::Synchronously,
          {{"url", ArgType::Text}},
          [open = std::move(open)](const Json& args) -> Result {
            auto url = checked_external_url(args.at("url").get_ref<const std::string&>());
            if (!url) return std::unexpected(url.error());
            // An empty std::function would throw when called, so a table built without an opener
            // answers with this text instead.
            if (!open) return std::unexpected(std::string("没能打开链接：这里无法打开浏览器"));
            if (auto opened = open(*url); !opened) return std::unexpected("没能打开链接：" + opened.error());
            return Json(nullptr);
          }};
}

}  // namespace pennark::bridge
