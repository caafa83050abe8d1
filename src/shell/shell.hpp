#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace pennark::shell {

using Json = nlohmann::ordered_json;

struct WindowOptions {
  std::string label;
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  // The application icon as an image file's bytes (SVG or PNG); optional.
  std::string icon;
};

struct SchemeRequest {
  std::string path;
};

struct SchemeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

using SchemeHandler = std::function<SchemeResponse(const SchemeRequest&)>;
using Reply = std::function<void(std::expected<Json, std::string>)>;

class Shell;
// Called on the UI thread for every page message; `reply` must be called
// exactly once, on the UI thread.
using MessageHandler = std::function<void(Shell&, const std::string& cmd, const Json& args, Reply reply)>;

struct AppOptions {
  WindowOptions window;
  std::string scheme = "pennark";
  std::string host = "localhost";
  SchemeHandler scheme_handler;
  MessageHandler on_message;
  // Web storage folders; without them the web view keeps nothing.
  std::optional<std::filesystem::path> data_dir;
  std::optional<std::filesystem::path> cache_dir;
  // Lets a WebDriver session drive the window; tests only.
  bool automation = false;
  // Loads the page from this address (a development server) instead of the scheme.
  std::string start_url;
};

// What a backend offers the rest of the host once it runs.
class Shell {
 public:
  virtual ~Shell() = default;
  // Sends an event to every listener of the page; callable from any thread.
  virtual void emit(const std::string& name, const Json& payload) = 0;
  // Runs `work` on the UI thread; callable from any thread.
  virtual void post(std::function<void()> work) = 0;
  // Runs `work` on the task pool.
  virtual void spawn(std::function<void()> work) = 0;
};

// Opens the one window and runs the event loop until it closes. Returns the
// exit code, or the reason the window could not be started.
std::expected<int, std::string> run(const AppOptions& options);

}  // namespace pennark::shell
