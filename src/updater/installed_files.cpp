#include "updater/installed_files.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

#include "updater/updater.hpp"

namespace pennark::updater {

std::optional<std::string> InstalledBlobs::read(std::string_view served_path) {
  auto state = updater_.state();
  if (!state) return std::nullopt;
  try {
    std::lock_guard guard((*state)->lock);
    const auto& files = (*state)->installed.files;
    const auto found = files.find(std::string(served_path));
    if (found == files.end()) return std::nullopt;
    std::ifstream in((*state)->ui_root / "blobs" / found->second, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(bytes).str();
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

}  // namespace pennark::updater
