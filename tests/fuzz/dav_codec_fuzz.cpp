// The WebDAV base64 and UTF-8 codecs: decoding is strict, so whatever it
// accepts encodes back to the same text; encoding always decodes back.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "dav/codec.hpp"

using namespace pennark::dav;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  if (auto decoded = base64_decode(input)) {
    if (base64_encode(*decoded) != input) std::abort();
  } else if (decoded.error().empty() || decoded.error().find('\n') != std::string::npos) {
    std::abort();
  }
  const std::string encoded = base64_encode(input);
  auto back = base64_decode(encoded);
  if (!back || *back != input) std::abort();

  const std::string lossy = utf8_lossy(input);
  if (!is_valid_utf8(lossy)) std::abort();
  if (is_valid_utf8(input) != (lossy == input)) std::abort();
  return 0;
}
