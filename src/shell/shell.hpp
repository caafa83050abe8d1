#pragma once

// The web-view shell: one window showing the page layer, the app scheme
// answered by a plain function, and the host bridge between page and host.
//
// The bridge protocol is written once, here and in protocol.hpp, above the
// backends. The page script (injected at document start) keeps the global
// `__PENNARK_HOST__` with invoke(cmd, args) and listen(name, callback), a
// table of pending calls by id, and dispatches events. Page → host: one JSON
// text per call, {"page", "id", "cmd", "args"}, a long one in pieces
// (protocol::Pieces); a backend passes every text on as it came. Host → page: a script that
// hands one JSON text to the page script, {"page", "id", "ok", "value"} or
// {"page", "id", "ok": false, "error"} for a reply, {"event", "payload"} for
// an event; the page parses it, so results keep the key order the commands
// built. "page" is a token of the page load: a reply to a page that has
// since been reloaded is dropped there.
//
// A backend (gtk/ here, webview2/ on Windows) implements only `Backend`:
//   post_function()  the page-side function that sends one text to the host
//   run()            window, web view, app scheme, page script at document
//                    start, page messages in; runs the event loop
//   evaluate()       script out
//   post()           run on the UI thread, from any thread
//   reload(), show_message(), close()
// plus the two free functions make_backend() and show_start_failure().

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/protocol.hpp"
#include "shell/task_pool.hpp"

namespace pennark::shell {

using Json = protocol::Json;

struct WindowOptions {
  std::string label;
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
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

using HeaderFields = std::vector<std::pair<std::string, std::string>>;

// A request to the app scheme's reserved paths (AppOptions::stream_prefix),
// served on the task pool with its bodies streamed both ways.
struct StreamCall {
  std::string method;
  std::string path;
  HeaderFields headers;
  // Reads the request body, blocking: bytes written, 0 at its end, nothing
  // when it cannot be read. Empty when the request has none.
  std::function<std::optional<std::size_t>(char* buffer, std::size_t size)> body;
};

// The answer to a StreamCall, from any one thread. A reply let go without a
// head answers 500; one let go without end() ends its body in an error.
class StreamReply {
 public:
  virtual ~StreamReply() = default;
  virtual void head(int status, HeaderFields headers) = 0;
  // Blocks while the page is behind; false once the page no longer reads.
  virtual bool write(std::string_view chunk) = 0;
  // The body is complete, or cut off with this reason.
  virtual void end(std::optional<std::string> failure) = 0;
};

using StreamHandler = std::function<void(StreamCall call, StreamReply& reply)>;
// Answers one page call; callable from any thread, once. A reply dropped
// without being called answers the page with a refusal.
using Reply = std::function<void(std::expected<Json, std::string>)>;
// Called on the UI thread for every page call.
using MessageHandler = std::function<void(std::string cmd, Json args, Reply reply)>;

struct AppOptions {
  WindowOptions window;
  std::string scheme = "pennark";
  std::string host = "localhost";
  SchemeHandler scheme_handler;
  // Paths under stream_prefix go to stream_handler, when there is one.
  std::string stream_prefix = "/_host/";
  StreamHandler stream_handler;
  MessageHandler on_message;
  // Web storage folders; without them the web view keeps nothing.
  std::optional<std::filesystem::path> data_dir;
  std::optional<std::filesystem::path> cache_dir;
  // Lets a WebDriver session drive the window; tests only.
  bool automation = false;
  // Writes the page's console to the host's standard error (WebKitGTK only).
  bool page_console = false;
  // Loads the page from this address (a development server) instead of the scheme.
  std::string start_url;
  // The page's process ended a second time: true when the host loaded
  // another UI instead, which then gets its own two tries.
  std::function<bool()> on_page_failed;
};

// ---- What a backend implements -------------------------------------------

// The end of one download the page started. `name` is the name the page
// suggested; `path` is where it was saved, `error` why it was not.
struct DownloadOutcome {
  std::string name;
  bool ok = false;
  std::string path;
  std::string error;
};

// The page event that reports a DownloadOutcome:
// {name, ok: true, path} or {name, ok: false, error}.
inline constexpr const char* kDownloadDoneEvent = "download:done";

// What the backend reports; each is called on the UI thread.
struct BackendEvents {
  SchemeHandler scheme_request;
  // A request under BackendOptions::stream_prefix; the shell serves it off
  // the UI thread. Unset: those paths go to scheme_request as well.
  std::function<void(StreamCall call, std::shared_ptr<StreamReply> reply)> stream_request;
  // One text the page sent with the post function.
  // The text lives for the call only; the call it holds is acted on after
  // the backend has let go of it, so an upload is not held twice meanwhile.
  std::function<void(std::string_view text)> message;
  // The user (or a WebDriver session) asked the window to close.
  std::function<void()> close_requested;
  // The web content process ended; the view is blank until reloaded.
  std::function<void()> page_gone;
  // One of the page's downloads reached the disk, or did not.
  std::function<void(DownloadOutcome)> download_done;
};

struct BackendOptions {
  WindowOptions window;
  std::string scheme;
  std::string host;
  std::string stream_prefix;
  // The first page: the scheme's root or a development server.
  std::string start_url;
  // Runs at document start in the top frame of every page.
  std::string page_script;
  std::optional<std::filesystem::path> data_dir;
  std::optional<std::filesystem::path> cache_dir;
  bool automation = false;
  bool page_console = false;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // A page-side expression giving a function of one text that sends it to
  // the host, e.g. "(text) => chrome.webview.postMessage(text)".
  virtual std::string post_function() const = 0;
  // Opens the window with its web view, serves the app scheme, injects the
  // page script, loads the start URL and runs the event loop until the
  // window is gone. Navigation off the app (and the development server) is
  // refused. The window's icon is the backend's business.
  virtual std::expected<int, std::string> run(const BackendOptions& options, BackendEvents events) = 0;
  // UI thread only. `failed`, when given, hears why a script did not run
  // (too large for the web view, no page); it may be called later, on the UI
  // thread.
  virtual void evaluate(const std::string& script, std::function<void(const std::string&)> failed = {}) = 0;
  // Any thread; runs `work` on the UI thread.
  virtual void post(std::function<void()> work) = 0;
  // UI thread only: loads the start page again.
  virtual void reload() = 0;
  // UI thread only: shows a short text in place of the page.
  virtual void show_message(const std::string& text) = 0;
  // UI thread only: ends the window now, and with it run().
  virtual void close() = 0;
  // UI thread only: hands a checked web or mail address to the system's
  // browser or mail program; the system's text when it cannot.
  virtual std::expected<void, std::string> open_external(const std::string& url) = 0;
  // UI thread only: brings the window to the front (a later start of the
  // program handed it files). `startup_id` is that start's startup
  // notification token, empty when it had none.
  virtual void present(const std::string& startup_id) { (void)startup_id; }
};

// The platform's backend.
std::unique_ptr<Backend> make_backend();
// Shows why the program could not start where the user can see it (stderr
// is invisible for a GUI program on Windows).
void show_start_failure(const std::string& text);

// ---- The shell ------------------------------------------------------------

class Shell {
 public:
  explicit Shell(AppOptions options, std::unique_ptr<Backend> backend = make_backend());
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Opens the one window and runs until it closes: the exit code, or the
  // reason the window could not be started.
  std::expected<int, std::string> run();

  // Sends an event to every listener of the page; any thread.
  void emit(const std::string& name, const Json& payload);
  // Runs `work` on the UI thread; any thread.
  void post(std::function<void()> work);
  // Runs `work` on the task pool; any number may block at once.
  void spawn(std::function<void()> work);
  // Loads the start page again; any thread.
  void reload();

  // UI thread only: see Backend::open_external.
  std::expected<void, std::string> open_external(const std::string& url);
  // Brings the window to the front; any thread.
  void present(std::string startup_id);

  // Calls the page made that have not been answered yet.
  std::size_t calls_in_flight() const;

  // How long a close waits for the page to store what it already shows.
  static constexpr std::chrono::milliseconds kCloseGrace{3000};

 private:
  struct Call;
  void on_text(std::string_view text);
  void on_message_text(std::string text, bool too_long);
  void on_call(protocol::Call& call);
  void on_close_requested();
  void on_page_gone();
  void finish_close();
  void send(protocol::Scripts scripts, std::function<void(const std::string&)> failed = {});

  AppOptions options_;
  std::unique_ptr<Backend> backend_;
  TaskPool pool_;
  std::shared_ptr<std::atomic<std::size_t>> in_flight_;
  bool close_requested_ = false;
  bool closed_ = false;
  int page_crashes_ = 0;
  // A long message arrives in pieces; they gather here until the last.
  protocol::Pieces pieces_;
};

}  // namespace pennark::shell
