// WebView2 backend of the shell: the one window, the app scheme, page
// messages in and scripts out. The bridge protocol itself lives above, in
// the shell; this only moves texts. Every window and WebView2 call happens
// on the UI thread (a single-threaded COM apartment).
#include <windows.h>

#include <WebView2.h>
#include <shellapi.h>
#include <shlwapi.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>

#include "platform/text.hpp"
#include "platform/win32.hpp"
#include "shell/protocol.hpp"
#include "shell/shell.hpp"
#include "shell/webview2/com.hpp"
#include "shell/webview2/downloads.hpp"
#include "shell/webview2/rules.hpp"
#include "shell/webview2/stream_body.hpp"
#include "shell/webview2/window.hpp"

namespace pennark::shell {
namespace {

using platform::narrow;
using platform::widen;
using webview2::ComPtr;
using webview2::adopt;
using webview2::handler;

// The SDK this is built against; older runtimes are refused by the loader.
constexpr const wchar_t* kTargetRuntime = L"131.0.2903.40";
constexpr const wchar_t* kWindowClass = L"PennarkMainWindow";
// Carries no data: it only wakes the UI thread, which then takes the work from posted_.
constexpr UINT kRunPosted = WM_APP + 1;
// The icon resource of pennark.rc.
constexpr int kIconResource = 1;

const std::string kViewGone = "墨舟的网页视图意外退出了。请重新打开墨舟。";
const std::string kRuntimeMissing =
    "找不到 Microsoft Edge WebView2 运行时。请从 https://go.microsoft.com/fwlink/p/?LinkId=2124703 "
    "下载并安装它，然后再打开墨舟。";

std::string hresult_text(HRESULT hr) { return platform::system_message(static_cast<DWORD>(hr)); }

// A text the API handed over, freed as the API asks.
std::string take(LPWSTR text) {
  // Callers start with a null pointer and may ignore a getter that failed: the text is then simply
  // empty.
  if (!text) return {};
  std::string out = narrow(text);
  CoTaskMemFree(text);
  return out;
}

class WebView2Backend final : public Backend {
 public:
  std::string post_function() const override { return "(text) => window.chrome.webview.postMessage(text)"; }
  std::expected<int, std::string> run(const BackendOptions& options, BackendEvents events) override;
  void evaluate(const std::string& script, std::function<void(const std::string&)> failed) override;
  void post(std::function<void()> work) override;
  void reload() override {
    showing_message_ = false;
    if (view_) view_->Navigate(widen(options_.start_url).c_str());
  }
  void show_message(const std::string& text) override {
    showing_message_ = true;
    if (view_) view_->NavigateToString(widen(webview2::message_page(text)).c_str());
  }
  // The shell may ask from inside a handler of the view (a page message):
  // the view goes once that handler has returned.
  void close() override {
    closing_ = true;
    post([this] { close_now(); });
  }
  std::expected<void, std::string> open_external(const std::string& url) override {
    // Above 32 means the shell found a program for the address and started it.
    const auto started =
        reinterpret_cast<INT_PTR>(ShellExecuteW(window_, L"open", widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (started > 32) return {};
    return std::unexpected("ShellExecute " + std::to_string(started));
  }
  void present(const std::string& startup_id) override;

 private:
  static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT on_window_message(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  std::expected<void, std::string> create_window();
  HRESULT start_environment();
  bool start_step_made(HRESULT result, bool made, const char* what);
  HRESULT on_environment(HRESULT result, ICoreWebView2Environment* environment);
  HRESULT on_controller(HRESULT result, ICoreWebView2Controller* controller);
  void attach_handlers();
  void on_resource_request(ICoreWebView2WebResourceRequestedEventArgs* args);
  void on_process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND kind);
  void on_session_end();
  void fit_view();
  void fail(std::string text);
  void close_now();
  SIZE scaled(int width, int height) const;

  BackendOptions options_;
  BackendEvents events_;
  std::string app_origin_;
  std::wstring user_data_;
  HWND window_ = nullptr;
  ComPtr<ICoreWebView2Environment> environment_;
  ComPtr<ICoreWebView2Controller> controller_;
  ComPtr<ICoreWebView2> view_;
  bool closing_ = false;
  bool showing_message_ = false;
  bool view_hidden_ = false;
  int views_recreated_ = 0;
  int exit_code_ = 0;
  webview2::Rgb paper_{};
  std::string failure_;

  // Guards window_ for post(), which any thread may call.
  std::mutex window_lock_;
  webview2::PostedQueue posted_;
};

SIZE WebView2Backend::scaled(int width, int height) const {
  const UINT dpi = window_ ? GetDpiForWindow(window_) : GetDpiForSystem();
  // 96 dpi is a scale of 100 %: at 144 dpi a width of 800 becomes 800 * 144 / 96 = 1200 pixels.
  return SIZE{MulDiv(width, static_cast<int>(dpi), 96), MulDiv(height, static_cast<int>(dpi), 96)};
}

void WebView2Backend::post(std::function<void()> work) {
  if (!posted_.push(std::move(work))) return;
  std::lock_guard guard(window_lock_);
  // Before the window exists the queue is run once it does.
  if (!window_ || !PostMessageW(window_, kRunPosted, 0, 0)) posted_.rewake();
}

// Every script's result is looked at: one the runtime refuses (too large for
// it) must not leave the page's call waiting.
void WebView2Backend::evaluate(const std::string& script, std::function<void(const std::string&)> failed) {
  if (!view_) {
    if (failed) failed("网页视图不在了");
    return;
  }
  auto done = handler<ICoreWebView2ExecuteScriptCompletedHandler, IID_ICoreWebView2ExecuteScriptCompletedHandler>(
      [failed](HRESULT result, LPCWSTR) {
        if (FAILED(result) && failed) failed(hresult_text(result));
        return S_OK;
      });
  const HRESULT sent = view_->ExecuteScript(widen(script).c_str(), done.Get());
  if (FAILED(sent) && failed) failed(hresult_text(sent));
}

void WebView2Backend::fail(std::string text) {
  // Only the first text is kept, as later failures may just follow from it. DestroyWindow then
  // leads through WM_DESTROY to the end of the loop in run().
  if (failure_.empty()) failure_ = std::move(text);
  closing_ = true;
  if (window_) DestroyWindow(window_);
}

void WebView2Backend::close_now() {
  closing_ = true;
  if (controller_) controller_->Close();
  view_.Reset();
  controller_.Reset();
  if (window_) DestroyWindow(window_);
}

void WebView2Backend::fit_view() {
  if (!controller_) return;
  RECT bounds;
  GetClientRect(window_, &bounds);
  controller_->put_Bounds(bounds);
}

// Logoff or shutdown: the page stores its ink before the session ends. The
// system waits for WM_ENDSESSION to return, so the handshake runs here,
// within the shell's grace.
void WebView2Backend::on_session_end() {
  if (!window_ || !view_) return;
  ShutdownBlockReasonCreate(window_, L"墨舟正在保存笔迹");
  if (events_.close_requested) events_.close_requested();
  const ULONGLONG deadline = GetTickCount64() + 2 * Shell::kCloseGrace.count();
  while (window_ && GetTickCount64() < deadline) {
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      if (message.message == WM_QUIT) {
        PostQuitMessage(static_cast<int>(message.wParam));
        return;
      }
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }
  if (window_) ShutdownBlockReasonDestroy(window_);
}

// The later start allowed this process to take the foreground before it
// handed its files over.
void WebView2Backend::present(const std::string&) {
  if (!window_) return;
  if (IsIconic(window_)) ShowWindow(window_, SW_RESTORE);
  SetForegroundWindow(window_);
}

LRESULT CALLBACK WebView2Backend::window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    auto* backend = static_cast<WebView2Backend*>(create->lpCreateParams);
    // post() reads the handle from other threads.
    std::lock_guard guard(backend->window_lock_);
    backend->window_ = window;
  }
  auto* self = reinterpret_cast<WebView2Backend*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (!self) return DefWindowProcW(window, message, wparam, lparam);
  return self->on_window_message(window, message, wparam, lparam);
}

LRESULT WebView2Backend::on_window_message(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case kRunPosted:
      posted_.run();
      return 0;
    case WM_SIZE:
      if (controller_) {
        switch (webview2::size_step(wparam == SIZE_MINIMIZED, view_hidden_)) {
          case webview2::SizeStep::Hide:
            controller_->put_IsVisible(FALSE);
            view_hidden_ = true;
            break;
          case webview2::SizeStep::ShowAndResize:
            controller_->put_IsVisible(TRUE);
            view_hidden_ = false;
            fit_view();
            break;
          case webview2::SizeStep::Resize:
            fit_view();
            break;
        }
      }
      return 0;
    case WM_SETFOCUS:
      // The page takes the keys (and screen readers their focus) without a click.
      if (controller_) controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
      return 0;
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      if (wparam) on_session_end();
      return 0;
    case WM_MOVE:
    case WM_MOVING:
      if (controller_) controller_->NotifyParentWindowPositionChanged();
      break;
    case WM_GETMINMAXINFO: {
      // The minimum is for the inner size; the frame comes on top.
      auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
      const SIZE inner = scaled(options_.window.min_width, options_.window.min_height);
      RECT frame{0, 0, inner.cx, inner.cy};
      AdjustWindowRectExForDpi(&frame, WS_OVERLAPPEDWINDOW, FALSE, 0,
                               window_ ? GetDpiForWindow(window_) : GetDpiForSystem());
      info->ptMinTrackSize = POINT{frame.right - frame.left, frame.bottom - frame.top};
      return 0;
    }
    case WM_DPICHANGED: {
      const auto* suggested = reinterpret_cast<const RECT*>(lparam);
      SetWindowPos(window_, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                   suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_CLOSE:
      // The shell lets the page settle its writes first, then calls close().
      if (!closing_ && view_ && events_.close_requested) {
        events_.close_requested();
        return 0;
      }
      closing_ = true;
      DestroyWindow(window);
      return 0;
    case WM_DESTROY: {
      std::lock_guard guard(window_lock_);
      window_ = nullptr;
      PostQuitMessage(0);
      return 0;
    }
    default:
      break;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

std::expected<void, std::string> WebView2Backend::create_window() {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW type{};
  type.cbSize = sizeof type;
  type.style = CS_HREDRAW | CS_VREDRAW;
  type.lpfnWndProc = &WebView2Backend::window_proc;
  type.hInstance = instance;
  type.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(kIconResource));
  type.hIconSm = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(kIconResource), IMAGE_ICON,
                                               GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0));
  type.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  // The page's paper, not white, until the page draws.
  type.hbrBackground = CreateSolidBrush(RGB(paper_.r, paper_.g, paper_.b));
  type.lpszClassName = kWindowClass;
  if (!RegisterClassExW(&type)) return std::unexpected("无法注册窗口类：" + platform::last_error_text());

  // Inner size in logical pixels, centred on the work area of the primary
  // monitor; maximised when it does not fit (1080p at 125 % or 150 %).
  const UINT dpi = GetDpiForSystem();
  RECT frame{0, 0, MulDiv(options_.window.width, static_cast<int>(dpi), 96),
             MulDiv(options_.window.height, static_cast<int>(dpi), 96)};
  AdjustWindowRectExForDpi(&frame, WS_OVERLAPPEDWINDOW, FALSE, 0, dpi);
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  GetMonitorInfoW(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), &monitor);
  const RECT& work = monitor.rcWork;
  const webview2::Placement place = webview2::place_window(frame.right - frame.left, frame.bottom - frame.top,
                                                           {work.left, work.top, work.right, work.bottom});

  HWND window = CreateWindowExW(0, kWindowClass, widen(options_.window.title).c_str(), WS_OVERLAPPEDWINDOW, place.x,
                                place.y, place.width, place.height, nullptr, nullptr, instance, this);
  if (!window) return std::unexpected("无法创建窗口：" + platform::last_error_text());
  ShowWindow(window, place.maximise ? SW_SHOWMAXIMIZED : SW_SHOWDEFAULT);
  UpdateWindow(window);
  PostMessageW(window, kRunPosted, 0, 0);
  return {};
}

// Whether the start goes on after one of its steps; a failure ends it with
// `what` and the reason.
bool WebView2Backend::start_step_made(HRESULT result, bool made, const char* what) {
  switch (webview2::start_step(closing_, FAILED(result) || !made)) {
    case webview2::StartStep::Ignore:
      return false;
    case webview2::StartStep::Fail:
      fail(what + hresult_text(result));
      return false;
    case webview2::StartStep::Continue:
      return true;
  }
  return false;
}

HRESULT WebView2Backend::on_environment(HRESULT result, ICoreWebView2Environment* environment) {
  if (!start_step_made(result, environment != nullptr, "无法创建网页视图环境：")) return S_OK;
  environment_ = environment;
  const HRESULT created = environment_->CreateCoreWebView2Controller(
      window_,
      handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
              IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>([this](HRESULT r,
                                                                                    ICoreWebView2Controller* c) {
        return on_controller(r, c);
      }).Get());
  if (FAILED(created)) fail("无法创建网页视图：" + hresult_text(created));
  return S_OK;
}

HRESULT WebView2Backend::on_controller(HRESULT result, ICoreWebView2Controller* controller) {
  if (!start_step_made(result, controller != nullptr, "无法创建网页视图：")) return S_OK;
  controller_ = controller;
  controller_->get_CoreWebView2(&view_);
  view_hidden_ = false;
  ComPtr<ICoreWebView2Controller2> colours;
  if (SUCCEEDED(controller_->QueryInterface(IID_ICoreWebView2Controller2,
                                            reinterpret_cast<void**>(colours.GetAddressOf())))) {
    colours->put_DefaultBackgroundColor(COREWEBVIEW2_COLOR{255, paper_.r, paper_.g, paper_.b});
  }
  fit_view();
  controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);

  ComPtr<ICoreWebView2Settings> settings;
  if (SUCCEEDED(view_->get_Settings(&settings))) {
    settings->put_AreDevToolsEnabled(options_.automation ? TRUE : FALSE);
    settings->put_IsStatusBarEnabled(FALSE);
    settings->put_AreHostObjectsAllowed(FALSE);
    settings->put_IsWebMessageEnabled(TRUE);
    // Its Reload would cut IndexedDB writes short; Back, Save as and Print
    // have no place here.
    settings->put_AreDefaultContextMenusEnabled(FALSE);
    // As in WebKitGTK: Ctrl+wheel and Ctrl+plus are the reader's own zoom,
    // not the browser's, and F5 or Ctrl+R would reload past the close
    // handshake that lets the page store its ink.
    settings->put_IsZoomControlEnabled(FALSE);
    ComPtr<ICoreWebView2Settings3> keys;
    if (!options_.automation && SUCCEEDED(settings->QueryInterface(IID_ICoreWebView2Settings3,
                                                                   reinterpret_cast<void**>(keys.GetAddressOf())))) {
      keys->put_AreBrowserAcceleratorKeysEnabled(FALSE);
    }
    // A pen or fingers on the page write or turn pages; they do not zoom the
    // view or go back in its history.
    ComPtr<ICoreWebView2Settings5> pinch;
    if (SUCCEEDED(
            settings->QueryInterface(IID_ICoreWebView2Settings5, reinterpret_cast<void**>(pinch.GetAddressOf())))) {
      pinch->put_IsPinchZoomEnabled(FALSE);
    }
    ComPtr<ICoreWebView2Settings6> swipe;
    if (SUCCEEDED(
            settings->QueryInterface(IID_ICoreWebView2Settings6, reinterpret_cast<void**>(swipe.GetAddressOf())))) {
      swipe->put_IsSwipeNavigationEnabled(FALSE);
    }
  }
  attach_handlers();

  // The page script must be in place before the first document loads.
  view_->AddScriptToExecuteOnDocumentCreated(
      widen(options_.page_script).c_str(),
      handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
              IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>([this](HRESULT r, LPCWSTR) {
        if (closing_) return S_OK;
        if (FAILED(r)) {
          fail("无法注入宿主脚本：" + hresult_text(r));
          return S_OK;
        }
        if (view_) view_->Navigate(widen(options_.start_url).c_str());
        return S_OK;
      }).Get());
  return S_OK;
}

void WebView2Backend::on_process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
  using webview2::Ended;
  Ended ended = Ended::Other;
  switch (kind) {
    case COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED:
      ended = Ended::BrowserProcess;
      break;
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED:
      ended = Ended::RenderProcess;
      break;
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE:
      ended = Ended::RenderUnresponsive;
      break;
    case COREWEBVIEW2_PROCESS_FAILED_KIND_FRAME_RENDER_PROCESS_EXITED:
      ended = Ended::FrameRenderProcess;
      break;
    default:
      break;
  }
  switch (webview2::process_step(ended, views_recreated_)) {
    case webview2::ProcessStep::Ignore:
      return;
    case webview2::ProcessStep::PageGone:
      if (events_.page_gone) events_.page_gone();
      return;
    case webview2::ProcessStep::RecreateView:
      // The view went with the browser process; a new environment and view
      // load the page again (the start succeeded: this is no start failure).
      ++views_recreated_;
      post([this] {
        if (controller_) controller_->Close();
        view_.Reset();
        controller_.Reset();
        environment_.Reset();
        if (FAILED(start_environment())) on_process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED);
      });
      return;
    case webview2::ProcessStep::GiveUp:
      post([this] {
        webview2::drop_pending_quit();
        MessageBoxW(window_, widen(kViewGone).c_str(), L"墨舟", MB_OK | MB_ICONERROR);
        exit_code_ = 1;
        close_now();
      });
      return;
  }
}

void WebView2Backend::attach_handlers() {
  EventRegistrationToken token;
  const std::wstring filter = widen(app_origin_) + L"*";
  view_->AddWebResourceRequestedFilter(filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  view_->add_WebResourceRequested(
      handler<ICoreWebView2WebResourceRequestedEventHandler, IID_ICoreWebView2WebResourceRequestedEventHandler>(
          [this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
            on_resource_request(args);
            return S_OK;
          })
          .Get(),
      &token);

  view_->add_WebMessageReceived(
      handler<ICoreWebView2WebMessageReceivedEventHandler, IID_ICoreWebView2WebMessageReceivedEventHandler>(
          [this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
            // Only our own pages may call the host.
            LPWSTR source = nullptr;
            args->get_Source(&source);
            if (!allowed_navigation(take(source), app_origin_, options_.start_url) || showing_message_) {
              return S_OK;
            }
            LPWSTR text = nullptr;
            if (FAILED(args->TryGetWebMessageAsString(&text))) return S_OK;
            if (events_.message) events_.message(take(text));
            return S_OK;
          })
          .Get(),
      &token);

  // The top frame and every subframe keep to the same addresses.
  const auto navigation =
      handler<ICoreWebView2NavigationStartingEventHandler, IID_ICoreWebView2NavigationStartingEventHandler>(
          [this](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
            LPWSTR uri = nullptr;
            args->get_Uri(&uri);
            const std::string target = take(uri);
            // A message page is a data: document the backend itself opened.
            const bool message_page = showing_message_ && target.starts_with("data:");
            if (!message_page && !allowed_navigation(target, app_origin_, options_.start_url)) {
              args->put_Cancel(TRUE);
            }
            return S_OK;
          });
  view_->add_NavigationStarting(navigation.Get(), &token);
  view_->add_FrameNavigationStarting(navigation.Get(), &token);

  // The page's window.close() asks as the close button does.
  view_->add_WindowCloseRequested(
      handler<ICoreWebView2WindowCloseRequestedEventHandler,
              IID_ICoreWebView2WindowCloseRequestedEventHandler>([this](ICoreWebView2*, IUnknown*) {
        if (!closing_ && events_.close_requested) events_.close_requested();
        return S_OK;
      }).Get(),
      &token);

  view_->add_NewWindowRequested(
      handler<ICoreWebView2NewWindowRequestedEventHandler, IID_ICoreWebView2NewWindowRequestedEventHandler>(
          [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
            // There is one window; a new one is refused outright.
            args->put_Handled(TRUE);
            return S_OK;
          })
          .Get(),
      &token);

  view_->add_ProcessFailed(handler<ICoreWebView2ProcessFailedEventHandler, IID_ICoreWebView2ProcessFailedEventHandler>(
                               [this](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
                                 COREWEBVIEW2_PROCESS_FAILED_KIND kind;
                                 if (SUCCEEDED(args->get_ProcessFailedKind(&kind))) on_process_failed(kind);
                                 return S_OK;
                               })
                               .Get(),
                           &token);

  webview2::DownloadSettings downloads;
  downloads.app_origin = app_origin_;
  downloads.ask = !options_.automation;
  downloads.post = [this](std::function<void()> work) { post(std::move(work)); };
  downloads.owner = [this] { return window_; };
  downloads.done = [this](DownloadOutcome outcome) {
    if (events_.download_done) events_.download_done(std::move(outcome));
  };
  webview2::watch_downloads(view_.Get(), std::move(downloads));
}

void WebView2Backend::on_resource_request(ICoreWebView2WebResourceRequestedEventArgs* args) {
  ComPtr<ICoreWebView2WebResourceRequest> request;
  if (FAILED(args->get_Request(&request))) return;
  LPWSTR uri = nullptr;
  request->get_Uri(&uri);
  const std::string url = take(uri);
  if (origin_of(url) != app_origin_ || !events_.scheme_request) return;
  const std::string path = webview2::request_path(url);
  if (events_.stream_request && !options_.stream_prefix.empty() && path.starts_with(options_.stream_prefix)) {
    webview2::start_stream_request(environment_.Get(), args, path, events_.stream_request,
                                   [this](std::function<void()> work) { post(std::move(work)); });
    return;
  }

  const SchemeResponse answer = events_.scheme_request(SchemeRequest{path});
  const ComPtr<IStream> body = webview2::memory_stream(answer.body);
  ComPtr<ICoreWebView2WebResourceResponse> response;
  const HRESULT made =
      environment_->CreateWebResourceResponse(body.Get(), answer.status, widen(reason_phrase(answer.status)).c_str(),
                                              widen(webview2::header_block(answer.headers)).c_str(), &response);
  if (SUCCEEDED(made)) args->put_Response(response.Get());
}

std::expected<int, std::string> WebView2Backend::run(const BackendOptions& options, BackendEvents events) {
  options_ = options;
  events_ = std::move(events);
  app_origin_ = options_.scheme + "://" + options_.host + "/";

  // Held, never closed, while the program runs: the installer's /UPDATE
  // waits for it to go.
  [[maybe_unused]] static HANDLE running = CreateMutexW(nullptr, FALSE, L"Local\\com.pennark.desktop.running");

  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(com)) return std::unexpected("无法初始化 COM：" + hresult_text(com));

  // Without the runtime no environment can be made: say what to install.
  LPWSTR version = nullptr;
  const HRESULT found = GetAvailableCoreWebView2BrowserVersionString(nullptr, &version);
  if (version) CoTaskMemFree(version);
  if (FAILED(found) || !version) return std::unexpected(kRuntimeMissing);

  paper_ = webview2::paper_colour(webview2::system_prefers_dark());
  // The profile lives in the local (not roaming) folder; one made by an
  // older version in the roaming one moves there first, before any view runs.
  if (options_.cache_dir) {
    user_data_ =
        (options_.data_dir ? webview2::move_profile(*options_.data_dir, *options_.cache_dir) : *options_.cache_dir)
            .wstring();
  } else if (options_.data_dir) {
    user_data_ = options_.data_dir->wstring();
  }

  if (auto made = create_window(); !made) return std::unexpected(made.error());

  const HRESULT started = start_environment();
  if (FAILED(started)) {
    closing_ = true;
    DestroyWindow(window_);
    // The window's WM_QUIT would close the message box at once.
    webview2::drop_pending_quit();
    if (started == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) return std::unexpected(kRuntimeMissing);
    return std::unexpected("无法创建网页视图环境：" + hresult_text(started));
  }

  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  view_.Reset();
  controller_.Reset();
  environment_.Reset();
  if (!failure_.empty()) return std::unexpected(failure_);
  return exit_code_;
}

HRESULT WebView2Backend::start_environment() {
  auto* environment_options = new webview2::EnvironmentOptions(kTargetRuntime);
  const ComPtr<ICoreWebView2EnvironmentOptions> environment_settings = adopt<ICoreWebView2EnvironmentOptions>(environment_options);
  // The app scheme is registered before the environment exists; the page is
  // a secure context on it, as on Linux. Its own requests that carry an
  // Origin header (POSTs) must be let through by name.
  const ComPtr<ICoreWebView2CustomSchemeRegistration> scheme = adopt<ICoreWebView2CustomSchemeRegistration>(
      new webview2::SchemeRegistration(widen(options_.scheme), {widen(options_.scheme + "://" + options_.host)}));
  ICoreWebView2CustomSchemeRegistration* schemes[] = {scheme.Get()};
  static_cast<ICoreWebView2EnvironmentOptions4*>(environment_options)->SetCustomSchemeRegistrations(1, schemes);

  return CreateCoreWebView2EnvironmentWithOptions(
      nullptr, user_data_.empty() ? nullptr : user_data_.c_str(), environment_settings.Get(),
      handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
              IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>([this](HRESULT r,
                                                                                     ICoreWebView2Environment* e) {
        return on_environment(r, e);
      }).Get());
}

}  // namespace

std::unique_ptr<Backend> make_backend() { return std::make_unique<WebView2Backend>(); }

void show_start_failure(const std::string& text) {
  // A GUI program has no console: the text goes into a message box, which a
  // pending WM_QUIT would close before anyone saw it.
  webview2::drop_pending_quit();
  MessageBoxW(nullptr, widen(text).c_str(), L"墨舟", MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

}  // namespace pennark::shell
