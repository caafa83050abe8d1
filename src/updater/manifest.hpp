#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace pennark::updater {

struct WebFile {
  std::string path;
  std::string sha;
  std::uint64_t size = 0;
};

struct WebManifest {
  std::uint64_t code = 0;
  std::string version;
  std::string base;
  std::vector<WebFile> files;
};

struct ShellManifest {
  std::string version;
  std::string url;
  std::uint64_t size = 0;
  std::string sha256;
  std::string notes;
  bool force = false;
};

struct Manifest {
  std::optional<WebManifest> web;
  std::optional<ShellManifest> shell;
  std::string published_at;
};

// The installed record, "current.json".
struct Installed {
  std::uint64_t code = 0;
  std::string version;
  std::map<std::string, std::string> files;  // UI path -> sha; std::map keeps byte order
  std::string shell;
};

// True for 64 lowercase hexadecimal digits: the only names a blob may have.
bool is_blob_name(std::string_view sha);

// Strict readers: unknown keys are ignored and missing ones defaulted, but a
// key given twice, a value of the wrong type, a missing required key or a
// sha that cannot name a blob is refused with the position in the text
// ("... at line L, column C"). Each record may also be an array of its
// values in key order.
std::expected<Manifest, std::string> parse_manifest(std::string_view text);
std::expected<Installed, std::string> parse_installed(std::string_view text);

// The manifest as the check result shows it: defaults filled in, unknown
// keys dropped.
nlohmann::ordered_json to_json(const Manifest& manifest);

// Indented JSON (two spaces), keys in record order, files sorted by path.
std::string serialise_installed(const Installed& installed);

}  // namespace pennark::updater
