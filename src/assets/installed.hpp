#pragma once

#include "assets/handler.hpp"

namespace pennark::updater {
class Updater;
}

namespace pennark::assets {

// Installed files as the updater state lists them; blobs are read whole under
// the updater lock, so a request sees either the whole old or the whole new
// record.
class UpdaterInstalledFiles final : public InstalledFiles {
 public:
  explicit UpdaterInstalledFiles(updater::Updater& updater) : updater_(updater) {}
  std::optional<std::string> read(std::string_view served_path) override;

 private:
  updater::Updater& updater_;
};

}  // namespace pennark::assets
