#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "assets/builtin.hpp"
#include "assets/installed.hpp"
#include "bridge/bridge.hpp"
#include "bridge/commands.hpp"
#include "main/identity.hpp"
#include "platform/folders.hpp"
#include "shell/shell.hpp"
#include "updater/updater.hpp"

namespace {

using namespace pennark;

// Runs bridge tasks on the shell's pool and answers on the UI thread.
class ShellExecutor final : public bridge::Executor {
 public:
  shell::Shell* shell = nullptr;

  void run_task(std::function<bridge::Result()> work, bridge::Reply done) override {
    shell::Shell* target = shell;
    target->spawn([target, work = std::move(work), done = std::move(done)]() mutable {
      auto result = work();
      target->post([done = std::move(done), result = std::move(result)]() mutable { done(std::move(result)); });
    });
  }
};

bool env_is(const char* name, std::string_view value) {
  const char* set = std::getenv(name);
  return set && value == set;
}

}  // namespace

int main() {
  static ShellExecutor executor;
  static const bridge::Dispatcher dispatcher(bridge::host_commands(), executor);
  static assets::UpdaterInstalledFiles installed(updater::process_updater());

  shell::AppOptions options;
  options.window = {identity::kWindowLabel, identity::kWindowTitle, 1320, 880, 960, 640,
                    assets::builtin_files().read("/icon.svg").value_or("")};
  if (auto data = platform::app_data_dir()) options.data_dir = *data / "webview";
  if (auto cache = platform::cache_dir()) options.cache_dir = *cache / "webview";
  options.automation = env_is("PENNARK_AUTOMATION", "1");
  options.scheme_handler = [](const shell::SchemeRequest& request) {
    auto response = assets::handle(assets::Request{request.path}, assets::builtin_files(), installed);
    return shell::SchemeResponse{response.status, std::move(response.headers), std::move(response.body)};
  };
  options.on_message = [](shell::Shell& shell, const std::string& cmd, const shell::Json& args, shell::Reply reply) {
    if (!executor.shell) {
      updater::set_progress_sink([&shell](const shell::Json& payload) { shell.emit("update:progress", payload); });
    }
    executor.shell = &shell;
    dispatcher.dispatch(cmd, args, std::move(reply));
  };

  auto outcome = shell::run(options);
  std::fflush(stdout);
  if (!outcome) {
    std::fprintf(stderr, "启动失败：%s\n", outcome.error().c_str());
    std::fflush(stderr);
    std::_Exit(1);
  }
  // No clean-up at exit: tasks still running on the pool are simply ended.
  std::_Exit(*outcome);
}
