// The update manifest reader on arbitrary text: it never crashes, every
// refusal names a line and column, and what it accepts reads back the same
// after the check result writes it out.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "updater/manifest.hpp"

namespace {

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pennark::updater;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto manifest = parse_manifest(text);
  if (!manifest) {
    if (manifest.error().find(" at line ") == std::string::npos) fail("refusal without a position", manifest.error());
    return 0;
  }
  if (manifest->web) {
    for (const auto& file : manifest->web->files) {
      if (!is_blob_name(file.sha)) fail("accepted a sha that cannot name a blob", file.sha);
    }
  }
  const std::string shown = to_json(*manifest).dump();
  auto again = parse_manifest(shown);
  if (!again) fail("the check result's manifest does not read back", again.error());
  if (to_json(*again).dump() != shown) fail("the manifest changed on the way back", shown);
  return 0;
}
