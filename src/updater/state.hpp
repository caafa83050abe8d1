#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

namespace pennark::updater {

// The one process-wide updater state. Everything in it is guarded by `lock`,
// held only for short reads and replacements, never during a transfer.
struct UpdaterState {
  std::mutex lock;
  std::filesystem::path ui_root;                 // "webui" in the application-data folder
  std::map<std::string, std::string> files;      // installed UI path -> SHA-256 of its content
};

// Created on first use: resolves the UI root and makes its blob folder. Until
// web UI updates are installed the file map stays empty.
std::expected<UpdaterState*, std::string> updater_state();

}  // namespace pennark::updater
