// The asset handler's path handling and content sniffing: any request path
// gets a response that can be sent, and only names of the file table are
// looked up, never one climbing out of it.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "assets/content_type.hpp"
#include "assets/handler.hpp"

namespace {

using namespace pennark::assets;

class Table final : public FileTable {
 public:
  std::optional<std::string> read(std::string_view key) const override {
    if (!key.starts_with('/')) std::abort();
    const auto found = files_.find(std::string(key));
    if (found == files_.end()) return std::nullopt;
    return found->second;
  }
  std::map<std::string, std::string> files_ = {
      {"/index.html", "<!doctype html>"},
      {"/assets/index-1.js", "export {}"},
      {"/icon.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>"},
      {"/assets/pdf-data-1/wasm/a.wasm", std::string("\0asm\1\0\0\0", 8)},
  };
};

class Installed final : public InstalledFiles {
 public:
  std::string body;
  std::optional<std::string> read(std::string_view served_path) override {
    if (served_path.starts_with('/')) std::abort();
    if (served_path == "assets/installed.bin") return body;
    return std::nullopt;
  }
};

bool sendable(const Response& response) {
  if (response.status != 200 && response.status != 404 && response.status != 500) return false;
  for (const auto& [name, value] : response.headers) {
    if (name.empty()) return false;
    for (const unsigned char c : name + value) {
      if (c == '\r' || c == '\n' || c == 0) return false;
    }
  }
  return true;
}

}  // namespace

// The first line is the request path, the rest a body to sniff.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t line = std::min(input.find('\n'), input.size());
  const std::string path(input.substr(0, line));
  const std::string_view body = line < input.size() ? input.substr(line + 1) : std::string_view();

  static const Table table;
  Installed installed;
  installed.body = std::string(body);
  if (!sendable(handle(Request{path}, table, installed))) std::abort();
  if (!sendable(handle(Request{"/assets/installed.bin"}, table, installed))) std::abort();

  (void)sniff_binary(body);
  if (content_type_for(served_path_of(path), body).empty()) std::abort();
  (void)percent_decode(input);
  return 0;
}
