#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pennark::assets {

struct Request {
  std::string path;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The files built into the executable, keyed by path with a leading "/".
class FileTable {
 public:
  virtual ~FileTable() = default;
  // The decompressed bytes of an entry, or nothing when the key is absent.
  virtual std::optional<std::string> read(std::string_view key) const = 0;
};

// The installed web UI update: the bytes of a served path when the installed
// file map lists it and its blob can be read.
class InstalledFiles {
 public:
  virtual ~InstalledFiles() = default;
  virtual std::optional<std::string> read(std::string_view served_path) = 0;
};

// The path the request stands for: leading slashes gone, and index.html for
// routes whose last segment has no dot.
std::string served_path_of(std::string_view request_path);

// Percent-decoding as the built-in lookup does it; malformed escapes stay.
std::string percent_decode(std::string_view text);

// A response with its headers checked; one that cannot be sent becomes 500.
Response assemble(int status, std::vector<std::pair<std::string, std::string>> headers, std::string body);

// The built-in file for a served path, through the fallbacks: the path, then
// with ".html", then "/index.html", then "index.html"; percent-decoded first.
std::optional<std::string> read_builtin(const FileTable& builtin, std::string_view served_path);

Response handle(const Request& request, const FileTable& builtin, InstalledFiles& installed);

}  // namespace pennark::assets
