#pragma once

#include "assets/handler.hpp"

namespace pennark::updater {

class Updater;

// Installed files as the updater state lists them, for the asset handler;
// blobs are read whole under the updater lock, so a request sees either the
// whole old or the whole new record.
class InstalledBlobs final : public assets::InstalledFiles {
 public:
  explicit InstalledBlobs(Updater& updater) : updater_(updater) {}
  std::optional<std::string> read(std::string_view served_path) override;

 private:
  Updater& updater_;
};

}  // namespace pennark::updater
