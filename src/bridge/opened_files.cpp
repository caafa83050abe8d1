/*
 * Keeps files given from outside and streams them to the page by token. files_from_arguments turns
 * a command line into absolute paths, add gives each path a random token and queues it, take hands
 * the queue over as tokens and names and moves the paths into a map, and serve looks a token up
 * there. A token therefore works only after take has listed it. One mutex guards both the queue
 * and the map.
 */
#include "bridge/opened_files.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <optional>

#include "platform/text.hpp"

namespace pennark::bridge {
namespace {

namespace fs = std::filesystem;

// Tokens the page cannot guess, so a script can read only what it was given.
std::string new_token() {
  // Sixteen random bytes become 32 hex digits, two a byte: 0xa7 gives "a7". If the generator fails
  // the token is empty, which take tests for.
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char byte : bytes) {
    token.push_back(kHex[byte >> 4]);
    token.push_back(kHex[byte & 15]);
  }
  return token;
}

std::string type_of(const fs::path& path) {
  std::string extension = platform::utf8_of(path.extension());
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (extension == ".pdf") return "application/pdf";
  if (extension == ".png") return "image/png";
  if (extension == ".jpg" || extension == ".jpeg") return "image/jpeg";
  if (extension == ".webp") return "image/webp";
  return "application/octet-stream";
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "file:///a/b%20c.pdf" → "/a/b c.pdf"; "file://host/…" names another machine and is left out.
std::optional<std::string> path_of_file_uri(std::string_view uri) {
  uri.remove_prefix(std::string_view("file://").size());
  if (!uri.starts_with('/') && !uri.starts_with("localhost/")) return std::nullopt;
  if (uri.starts_with("localhost/")) uri.remove_prefix(std::string_view("localhost").size());
  std::string path;
  for (std::size_t i = 0; i < uri.size(); ++i) {
    // An escape needs two hex digits after it: "%20" is 2 * 16 + 0 = 32, a space. Otherwise the
    // percent sign is copied as it stands, as in "100%".
    if (uri[i] == '%' && i + 2 < uri.size() && hex_value(uri[i + 1]) >= 0 && hex_value(uri[i + 2]) >= 0) {
      path.push_back(static_cast<char>(hex_value(uri[i + 1]) * 16 + hex_value(uri[i + 2])));
      i += 2;
    } else {
      path.push_back(uri[i]);
    }
  }
#ifdef _WIN32
  // file:///C:/x → C:/x
  if (path.size() > 2 && path[0] == '/' && path[2] == ':') path.erase(0, 1);
#endif
  return path;
}

}  // namespace

void OpenedFiles::add(const std::vector<fs::path>& files) {
  std::lock_guard lock(mutex_);
  for (const auto& path : files) waiting_.push_back({new_token(), path});
}

nlohmann::json OpenedFiles::take() {
  std::lock_guard lock(mutex_);
  auto list = nlohmann::json::array();
  for (auto& entry : waiting_) {
    if (entry.token.empty()) continue;
    list.push_back({{"token", entry.token}, {"name", platform::utf8_of(entry.path.filename())}});
    taken_.emplace(entry.token, std::move(entry.path));
  }
  waiting_.clear();
  return list;
}

void OpenedFiles::serve(std::string_view token, const Sink& sink) const {
  const auto refuse = [&](std::string_view text) {
    sink.head(404, "text/plain; charset=utf-8");
    sink.write(text);
    sink.end(std::nullopt);
  };
  fs::path path;
  {
    std::lock_guard lock(mutex_);
    const auto found = taken_.find(std::string(token));
    if (found == taken_.end()) return refuse("没有这个文件");
    // Copied so that the lock is free again before the file is read, which can take long.
    path = found->second;
  }
  std::error_code error;
  std::ifstream file(path, std::ios::binary);
  // A directory can open as a stream on some systems, so the kind is tested too; the error_code
  // form does not throw.
  if (!fs::is_regular_file(path, error) || !file) return refuse("读不到这个文件");
  sink.head(200, type_of(path));
  std::string chunk(std::size_t{1} << 20, '\0');
  for (;;) {
    file.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    // The last read can set eof and still yield bytes, so they are written before eof is tested:
    // 2.5 MiB goes out as 1, 1 and 0.5 MiB. When the page stops reading, end is not called.
    const auto got = static_cast<std::size_t>(file.gcount());
    if (got > 0 && !sink.write(std::string_view(chunk.data(), got))) return;
    if (file.eof()) return sink.end(std::nullopt);
    if (!file) return sink.end(std::string("读不到这个文件"));
  }
}

OpenedFiles& process_opened_files() {
  static OpenedFiles files;
  return files;
}

std::vector<fs::path> files_from_arguments(const std::vector<std::string>& args, const fs::path& working_dir) {
  std::vector<fs::path> files;
  bool options = true;
  for (const auto& arg : args) {
    // "-v a.pdf -- -b.pdf" gives a.pdf and -b.pdf. Only the first "--" is a marker; a later one is
    // taken as a file name.
    if (options && arg == "--") {
      options = false;
      continue;
    }
    if (arg.empty() || (options && arg.starts_with('-'))) continue;
    fs::path path;
    if (arg.starts_with("file://")) {
      const auto named = path_of_file_uri(arg);
      if (!named) continue;
      path = platform::path_from_utf8(*named);
    } else {
      path = platform::path_from_utf8(arg);
    }
    // lexically_normal works on the text alone: "../b.pdf" started from /a/docs becomes /a/b.pdf,
    // whether or not it exists.
    files.push_back((path.is_absolute() ? path : working_dir / path).lexically_normal());
  }
  return files;
}

}  // namespace pennark::bridge
