#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "assets/builtin.hpp"
#include "assets/installed.hpp"
#include "bridge/bridge.hpp"
#include "bridge/commands.hpp"
#include "main/identity.hpp"
#include "main/switches.hpp"
#include "platform/folders.hpp"
#include "shell/shell.hpp"
#include "updater/updater.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

using namespace pennark;

// Runs bridge tasks on the shell's pool and answers from there; the shell
// carries the answer to the UI thread.
class ShellExecutor final : public bridge::Executor {
 public:
  shell::Shell* shell = nullptr;

  void run_task(std::function<bridge::Result()> work, bridge::Reply done) override {
    shell->spawn([work = std::move(work), done = std::move(done)]() mutable { done(work()); });
  }
};

}  // namespace

static int run_host() {
  const host::Switches switches = host::read_switches();
  static ShellExecutor executor;
  static const bridge::Dispatcher dispatcher(bridge::host_commands(), executor);
  static assets::UpdaterInstalledFiles installed(updater::process_updater());

  shell::AppOptions options;
  options.window = {identity::kWindowLabel, identity::kWindowTitle, 1320, 880, 960, 640};
  if (auto data = platform::app_data_dir()) options.data_dir = *data / "webview";
  if (auto cache = platform::cache_dir()) options.cache_dir = *cache / "webview";
  options.automation = switches.automation;
  options.page_console = switches.page_console;
  options.scheme_handler = [](const shell::SchemeRequest& request) {
    auto response = assets::handle(assets::Request{request.path}, assets::builtin_files(), installed);
    return shell::SchemeResponse{response.status, std::move(response.headers), std::move(response.body)};
  };
  options.on_message = [](std::string cmd, shell::Json args, shell::Reply reply) {
    dispatcher.dispatch(cmd, std::move(args), std::move(reply));
  };

  // Owned here for the life of the process: tasks may still run while it
  // ends, so it is never destroyed.
  auto app = std::make_unique<shell::Shell>(std::move(options));
  executor.shell = app.get();
  updater::set_progress_sink([shell = app.get()](const shell::Json& payload) { shell->emit("update:progress", payload); });
  auto outcome = app->run();
  std::fflush(stdout);
  if (!outcome) {
    shell::show_start_failure("启动失败：" + outcome.error());
    std::_Exit(1);
  }
  // No clean-up at exit: tasks still running on the pool are simply ended.
  std::_Exit(*outcome);
}

#ifdef _WIN32
// A GUI-subsystem program: no console window opens with it.
int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) { return run_host(); }
#else
int main() { return run_host(); }
#endif
