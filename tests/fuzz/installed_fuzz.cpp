// The installed-record reader ("current.json") on arbitrary text: it never
// crashes, every refusal names a line and column, every sha it accepts can
// name a blob, and an accepted record survives being written and read again.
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
  auto record = parse_installed(text);
  if (!record) {
    if (record.error().find(" at line ") == std::string::npos) fail("refusal without a position", record.error());
    return 0;
  }
  for (const auto& [path, sha] : record->files) {
    if (!is_blob_name(sha)) fail("accepted a sha that cannot name a blob", sha);
  }
  const std::string written = serialise_installed(*record);
  auto again = parse_installed(written);
  if (!again) fail("a written record does not read back", again.error());
  if (again->code != record->code || again->version != record->version || again->files != record->files ||
      again->shell != record->shell) {
    fail("the record changed on the way back", written);
  }
  return 0;
}
