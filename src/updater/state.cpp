/*
 * Makes the web UI folder with its blob store on first use and hands out one shared state object.
 * The object stays owned here, so callers must not delete the pointer.
 */
#include "updater/state.hpp"

#include <system_error>

#include "platform/folders.hpp"
#include "platform/text.hpp"

namespace pennark::updater {
namespace {

std::expected<std::unique_ptr<UpdaterState>, std::string> create_state() {
  auto data = platform::app_data_dir();
  if (!data) return std::unexpected(data.error());
  auto state = std::make_unique<UpdaterState>();
  state->ui_root = *data / "webui";
  std::error_code ec;
  // Succeeds as well when the folders already exist.
  std::filesystem::create_directories(state->ui_root / "blobs", ec);
  if (ec) return std::unexpected("建不了界面文件目录：" + platform::error_text(ec));
  return state;
}

}  // namespace

std::expected<UpdaterState*, std::string> updater_state() {
  static std::mutex creation;
  static std::unique_ptr<UpdaterState> instance;
  // Held through creation, so callers arriving together get the same instance.
  std::lock_guard guard(creation);
  if (!instance) {
    auto created = create_state();
    // A failure is not kept: the folder may become available later.
    if (!created) return std::unexpected(created.error());
    instance = std::move(*created);
  }
  return instance.get();
}

}  // namespace pennark::updater
