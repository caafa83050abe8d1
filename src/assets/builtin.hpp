#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "assets/handler.hpp"

namespace pennark::assets {

// One entry of a Brotli-compressed file table.
struct CompressedEntry {
  std::string_view key;
  std::span<const unsigned char> data;
  std::size_t size;  // decompressed
};

// A table over compressed entries; each read decompresses afresh.
class CompressedTable final : public FileTable {
 public:
  explicit CompressedTable(std::span<const CompressedEntry> entries) : entries_(entries) {}
  std::optional<std::string> read(std::string_view key) const override;
  std::span<const CompressedEntry> entries() const { return entries_; }

 private:
  std::span<const CompressedEntry> entries_;
};

std::optional<std::string> brotli_decompress(std::span<const unsigned char> data, std::size_t size);

// The table generated from the UI build and compiled into the executable.
const CompressedTable& builtin_files();

}  // namespace pennark::assets
