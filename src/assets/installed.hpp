#pragma once

#include "assets/handler.hpp"

namespace pennark::assets {

// Installed files as the updater state lists them; blobs are read whole under
// the updater lock.
class UpdaterInstalledFiles final : public InstalledFiles {
 public:
  std::optional<std::string> read(std::string_view served_path) override;
};

}  // namespace pennark::assets
