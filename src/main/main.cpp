#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string_view>

#include "assets/builtin.hpp"
#include "bridge/bridge.hpp"
#include "bridge/commands.hpp"
#include "main/identity.hpp"
#include "platform/folders.hpp"
#include "shell/shell.hpp"
#include "updater/build.hpp"
#include "updater/installed_files.hpp"
#include "updater/start_watch.hpp"
#include "updater/updater.hpp"

#ifdef _WIN32
#include <windows.h>

#include <shellapi.h>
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

bool env_is(const char* name, std::string_view value) {
  const char* set = std::getenv(name);
  return set && value == set;
}

#ifndef _WIN32
// "--builtin-ui": this run shows the built-in UI whatever update is installed.
bool builtin_ui_asked(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--builtin-ui") return true;
  }
  return false;
}
#endif

// The installed UI must show the shelf in time and may end only once; else
// the built-in UI takes over. The page reports itself with "ui_ready".
updater::StartWatch& start_watch(shell::Shell* shell = nullptr) {
  static updater::StartWatch watch(updater::process_updater(), updater::ui_ready_limit(),
                                   {[shell](std::function<void()> work) { shell->post(std::move(work)); },
                                    [shell] { shell->reload(); }});
  return watch;
}

}  // namespace

static int run_host(bool builtin_ui) {
  static ShellExecutor executor;
  // Synchronous, so the shell is asked on the UI thread.
  static const bridge::Dispatcher dispatcher(
      bridge::host_commands([](const std::string& url) -> std::expected<void, std::string> {
        if (!executor.shell) return std::unexpected(std::string("窗口还没有打开"));
        return executor.shell->open_external(url);
      }),
      executor);
  static updater::InstalledBlobs installed(updater::process_updater());
  if (builtin_ui) updater::process_updater().serve_builtin_only();

  shell::AppOptions options;
  options.window = {identity::kWindowLabel, identity::kWindowTitle, 1320, 880, 960, 640};
  if (auto data = platform::app_data_dir()) options.data_dir = *data / "webview";
  if (auto cache = platform::cache_dir()) options.cache_dir = *cache / "webview";
  options.automation = env_is("PENNARK_AUTOMATION", "1");
  options.page_console = env_is("PENNARK_CONSOLE", "1");
  options.scheme_handler = [](const shell::SchemeRequest& request) {
    start_watch().served(assets::served_path_of(request.path));
    auto response = assets::handle(assets::Request{request.path}, assets::builtin_files(), installed);
    return shell::SchemeResponse{response.status, std::move(response.headers), std::move(response.body)};
  };
  options.on_message = [](std::string cmd, shell::Json args, shell::Reply reply) {
    if (cmd == "ui_ready") return reply(start_watch().ready());
    dispatcher.dispatch(cmd, std::move(args), std::move(reply));
  };
  options.on_page_failed = [] { return start_watch().page_failed(); };

  // Owned here for the life of the process: tasks may still run while it
  // ends, so it is never destroyed.
  auto app = std::make_unique<shell::Shell>(std::move(options));
  executor.shell = app.get();
  start_watch(app.get());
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
int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  int argc = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &argc);
  bool builtin_ui = false;
  for (int i = 1; wide && i < argc; ++i) builtin_ui = builtin_ui || std::wstring_view(wide[i]) == L"--builtin-ui";
  if (wide) LocalFree(wide);
  return run_host(builtin_ui);
}
#else
int main(int argc, char** argv) { return run_host(builtin_ui_asked(argc, argv)); }
#endif
