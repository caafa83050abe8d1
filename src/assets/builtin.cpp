/*
 * Looks up a built-in file by scanning its table from the front and unpacks it with Brotli on each
 * read.
 */
#include "assets/builtin.hpp"

#include <brotli/decode.h>

namespace pennark::assets {

std::optional<std::string> brotli_decompress(std::span<const unsigned char> data, std::size_t size) {
  std::string out(size, '\0');
  std::size_t out_size = size;
  const auto result =
      BrotliDecoderDecompress(data.size(), data.data(), &out_size, reinterpret_cast<std::uint8_t*>(out.data()));
  // Output shorter than the stated size is refused too, instead of being returned with trailing
  // zeros.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || out_size != size) return std::nullopt;
  return out;
}

std::optional<std::string> CompressedTable::read(std::string_view key) const {
  for (const auto& entry : entries_) {
    if (entry.key == key) return brotli_decompress(entry.data, entry.size);
  }
  return std::nullopt;
}

}  // namespace pennark::assets
