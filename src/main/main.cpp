#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "assets/builtin.hpp"
#include "bridge/bridge.hpp"
#include "bridge/commands.hpp"
#include "bridge/opened_files.hpp"
#include "dav/bytes.hpp"
#include "main/identity.hpp"
#include "main/switches.hpp"
#include "platform/folders.hpp"
#include "platform/instance.hpp"
#include "platform/text.hpp"
#include "shell/shell.hpp"
#include "updater/build.hpp"
#include "updater/installed_files.hpp"
#include "updater/start_watch.hpp"
#include "updater/updater.hpp"

#ifdef _WIN32
#include <windows.h>

#include <shellapi.h>

#include "platform/win32.hpp"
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

// The byte path answers through the shell's streamed reply.
class ShellByteReply final : public dav::ByteReply {
 public:
  explicit ShellByteReply(shell::StreamReply& reply) : reply_(reply) {}
  void head(int status, dav::Fields fields) override { reply_.head(status, std::move(fields)); }
  bool write(std::string_view chunk) override { return reply_.write(chunk); }
  void end(std::optional<std::string> failure) override { reply_.end(std::move(failure)); }

 private:
  shell::StreamReply& reply_;
};

// The window of this run once it exists; files handed over by a later start
// before then wait for the page to ask.
std::atomic<shell::Shell*> running_shell{nullptr};
// This start's claim on its library, held while the window runs.
std::unique_ptr<platform::InstanceListener> instance_claim;

void files_arrived(platform::Handover handover) {
  std::vector<std::filesystem::path> files;
  for (const auto& file : handover.files) files.push_back(platform::path_from_utf8(file));
  bridge::process_opened_files().add(files);
  if (shell::Shell* app = running_shell.load()) {
    app->present(std::move(handover.startup_id));
    if (!files.empty()) app->emit(bridge::kOpenedEvent, shell::Json::object());
  }
}

// Hands this start's files to the program already running on the same
// library, if there is one: then this process has nothing more to do.
// Otherwise keeps the claim while the window runs.
bool handed_to_running(const std::vector<std::filesystem::path>& files) {
  auto library = platform::app_data_dir();
  if (!library) return false;
  platform::Handover mine;
  for (const auto& file : files) mine.files.push_back(platform::utf8_of(file));
  if (const char* id = std::getenv("DESKTOP_STARTUP_ID")) mine.startup_id = id;
  auto claim = platform::claim_instance(*library, mine, &files_arrived);
  if (!claim) {
    shell::show_start_failure("启动失败：" + claim.error());
    std::_Exit(1);
  }
  if (claim->handed_off) return true;
  if (!claim->alone.empty()) std::fprintf(stderr, "pennark: %s\n", claim->alone.c_str());
  instance_claim = std::move(claim->listener);
  return false;
}

// The installed UI must show the shelf in time and may end only once; else
// the built-in UI takes over. The page reports itself with "ui_ready".
updater::StartWatch& start_watch(shell::Shell* shell = nullptr) {
  static updater::StartWatch watch(
      updater::process_updater(), updater::ui_ready_limit(),
      {[shell](std::function<void()> work) { shell->post(std::move(work)); }, [shell] { shell->reload(); }});
  return watch;
}

}  // namespace

// The arguments are files to open, and "--builtin-ui": this run shows the
// built-in UI whatever update is installed.
static int run_host(const std::vector<std::string>& args) {
  const host::Switches switches = host::read_switches();
  std::error_code cwd_error;
  const auto files = bridge::files_from_arguments(args, std::filesystem::current_path(cwd_error));
  if (handed_to_running(files)) std::_Exit(0);
  bridge::process_opened_files().add(files);
  const bool builtin_ui = std::find(args.begin(), args.end(), "--builtin-ui") != args.end();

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
  options.automation = switches.automation;
  options.page_console = switches.page_console;
  options.scheme_handler = [](const shell::SchemeRequest& request) {
    start_watch().served(assets::served_path_of(request.path));
    auto response = assets::handle(assets::Request{request.path}, assets::builtin_files(), installed);
    return shell::SchemeResponse{response.status, std::move(response.headers), std::move(response.body)};
  };
  // The reserved paths stream off the UI thread: files opened from outside
  // and the byte path to the NAS.
  options.stream_handler = [origin = options.scheme + "://" + options.host](shell::StreamCall call,
                                                                            shell::StreamReply& reply) {
    if (std::string_view(call.path).starts_with(bridge::kOpenedPath)) {
      return bridge::process_opened_files().serve(
          std::string_view(call.path).substr(bridge::kOpenedPath.size()),
          {[&](int status, std::string type) {
             reply.head(status, {{"Content-Type", std::move(type)}});
           },
           [&](std::string_view chunk) { return reply.write(chunk); },
           [&](std::optional<std::string> failure) { reply.end(std::move(failure)); }});
    }
    ShellByteReply answer(reply);
    dav::serve_bytes(
        dav::process_dav_clients(), origin,
        dav::ByteCall{std::move(call.method), std::move(call.path), std::move(call.headers), std::move(call.body)},
        answer);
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
  running_shell.store(app.get());
  updater::set_progress_sink(
      [shell = app.get()](const shell::Json& payload) { shell->emit("update:progress", payload); });
  auto outcome = app->run();
  // A start from now on waits for this process to end instead of handing its
  // files to a window that is gone.
  instance_claim.reset();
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
  std::vector<std::string> args;
  int count = 0;
  if (wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count)) {
    for (int i = 1; i < count; ++i) args.push_back(platform::narrow(wide[i]));
    LocalFree(wide);
  }
  return run_host(args);
}
#else
int main(int argc, char** argv) { return run_host(std::vector<std::string>(argv + 1, argv + argc)); }
#endif
