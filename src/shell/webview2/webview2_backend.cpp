// WebView2 backend of the shell: the one window, the app scheme, page
// messages in and scripts out. The bridge protocol itself lives above, in
// the shell; this only moves texts. Every window and WebView2 call happens
// on the UI thread (a single-threaded COM apartment).
#include <windows.h>

#include <WebView2.h>
#include <commdlg.h>
#include <shellapi.h>
#include <shlwapi.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>

#include "platform/download_target.hpp"
#include "platform/folders.hpp"
#include "platform/text.hpp"
#include "platform/win32.hpp"
#include "shell/protocol.hpp"
#include "shell/shell.hpp"
#include "shell/webview2/com.hpp"
#include "shell/webview2/rules.hpp"

namespace pennark::shell {
namespace {

using platform::narrow;
using platform::widen;
using webview2::ComPtr;
using webview2::handler;

// The SDK this is built against; older runtimes are refused by the loader.
constexpr const wchar_t* kTargetRuntime = L"131.0.2903.40";
constexpr const wchar_t* kWindowClass = L"PennarkMainWindow";
constexpr UINT kRunPosted = WM_APP + 1;
// The icon resource of pennark.rc.
constexpr int kIconResource = 1;

const std::string kRuntimeMissing =
    "找不到 Microsoft Edge WebView2 运行时。请从 https://go.microsoft.com/fwlink/p/?LinkId=2124703 "
    "下载并安装它，然后再打开墨舟。";

std::string hresult_text(HRESULT hr) { return platform::system_message(static_cast<DWORD>(hr)); }

// Why a download stopped, in the user's words.
std::string interrupt_text(COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON reason) {
  switch (reason) {
    case COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_USER_CANCELED:
      return "已取消保存";
    case COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_FILE_ACCESS_DENIED:
      return "保存失败：没有写入这个位置的权限";
    case COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_FILE_NO_SPACE:
      return "保存失败：磁盘空间不足";
    case COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_FILE_NAME_TOO_LONG:
      return "保存失败：路径太长";
    case COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_FILE_TOO_LARGE:
      return "保存失败：文件太大";
    case COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_FILE_BLOCKED_BY_POLICY:
    case COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_FILE_MALICIOUS:
    case COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_FILE_SECURITY_CHECK_FAILED:
      return "保存失败：被系统的安全设置阻止";
    case COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_USER_SHUTDOWN:
      return "保存失败：程序正在退出";
    default:
      return "保存失败：错误 " + std::to_string(static_cast<int>(reason));
  }
}

// A text the API handed over, freed as the API asks.
std::string take(LPWSTR text) {
  if (!text) return {};
  std::string out = narrow(text);
  CoTaskMemFree(text);
  return out;
}

class WebView2Backend final : public Backend {
 public:
  std::string post_function() const override { return "(text) => window.chrome.webview.postMessage(text)"; }
  std::expected<int, std::string> run(const BackendOptions& options, BackendEvents events) override;
  void evaluate(const std::string& script) override {
    if (view_) view_->ExecuteScript(widen(script).c_str(), nullptr);
  }
  void post(std::function<void()> work) override;
  void reload() override {
    showing_message_ = false;
    if (view_) view_->Navigate(widen(options_.start_url).c_str());
  }
  void show_message(const std::string& text) override {
    showing_message_ = true;
    if (view_) view_->NavigateToString(widen(webview2::message_page(text)).c_str());
  }
  void close() override;
  std::expected<void, std::string> open_external(const std::string& url) override {
    // Above 32 means the shell found a program for the address and started it.
    const auto started = reinterpret_cast<INT_PTR>(
        ShellExecuteW(window_, L"open", widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (started > 32) return {};
    return std::unexpected("ShellExecute " + std::to_string(started));
  }
  void present(const std::string& startup_id) override;

 private:
  static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT on_window_message(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  std::expected<void, std::string> create_window();
  HRESULT on_environment(HRESULT result, ICoreWebView2Environment* environment);
  HRESULT on_controller(HRESULT result, ICoreWebView2Controller* controller);
  void attach_handlers();
  void on_resource_request(ICoreWebView2WebResourceRequestedEventArgs* args);
  void on_download_starting(ICoreWebView2DownloadStartingEventArgs* args);
  void start_download(ICoreWebView2DownloadStartingEventArgs* args, ComPtr<ICoreWebView2DownloadOperation> download,
                      const std::string& suggested, std::expected<std::filesystem::path, std::string> target);
  std::expected<std::filesystem::path, std::string> ask_where(const std::string& name);
  void report_download(const std::string& name, const std::expected<std::string, std::string>& outcome);
  void fail(std::string text);
  void run_posted();
  SIZE scaled(int width, int height) const;

  BackendOptions options_;
  BackendEvents events_;
  std::string app_origin_;
  HWND window_ = nullptr;
  ComPtr<ICoreWebView2Environment> environment_;
  ComPtr<ICoreWebView2Controller> controller_;
  ComPtr<ICoreWebView2> view_;
  bool closing_ = false;
  bool showing_message_ = false;
  std::string failure_;

  std::mutex posted_lock_;
  std::deque<std::function<void()>> posted_;
};

SIZE WebView2Backend::scaled(int width, int height) const {
  const UINT dpi = window_ ? GetDpiForWindow(window_) : GetDpiForSystem();
  return SIZE{MulDiv(width, static_cast<int>(dpi), 96), MulDiv(height, static_cast<int>(dpi), 96)};
}

void WebView2Backend::post(std::function<void()> work) {
  std::lock_guard guard(posted_lock_);
  posted_.push_back(std::move(work));
  // Before the window exists the queue is run once it does.
  if (window_) PostMessageW(window_, kRunPosted, 0, 0);
}

void WebView2Backend::run_posted() {
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard guard(posted_lock_);
      if (posted_.empty()) return;
      work = std::move(posted_.front());
      posted_.pop_front();
    }
    work();
  }
}

void WebView2Backend::fail(std::string text) {
  if (failure_.empty()) failure_ = std::move(text);
  closing_ = true;
  if (window_) DestroyWindow(window_);
}

void WebView2Backend::close() {
  closing_ = true;
  if (controller_) controller_->Close();
  view_.Reset();
  controller_.Reset();
  if (window_) DestroyWindow(window_);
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
    std::lock_guard guard(backend->posted_lock_);
    backend->window_ = window;
  }
  auto* self = reinterpret_cast<WebView2Backend*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (!self) return DefWindowProcW(window, message, wparam, lparam);
  return self->on_window_message(window, message, wparam, lparam);
}

LRESULT WebView2Backend::on_window_message(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case kRunPosted:
      run_posted();
      return 0;
    case WM_SIZE:
      if (controller_) {
        RECT bounds;
        GetClientRect(window_, &bounds);
        controller_->put_Bounds(bounds);
      }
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
      std::lock_guard guard(posted_lock_);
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
  type.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  type.lpszClassName = kWindowClass;
  if (!RegisterClassExW(&type)) return std::unexpected("无法注册窗口类：" + platform::last_error_text());

  // Inner size in logical pixels, centred on the work area of the primary monitor.
  const UINT dpi = GetDpiForSystem();
  RECT frame{0, 0, MulDiv(options_.window.width, static_cast<int>(dpi), 96),
             MulDiv(options_.window.height, static_cast<int>(dpi), 96)};
  AdjustWindowRectExForDpi(&frame, WS_OVERLAPPEDWINDOW, FALSE, 0, dpi);
  const int width = frame.right - frame.left;
  const int height = frame.bottom - frame.top;
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  GetMonitorInfoW(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), &monitor);
  const RECT& area = monitor.rcWork;
  const int x = area.left + std::max(0L, (area.right - area.left - width) / 2);
  const int y = area.top + std::max(0L, (area.bottom - area.top - height) / 2);

  HWND window = CreateWindowExW(0, kWindowClass, widen(options_.window.title).c_str(), WS_OVERLAPPEDWINDOW, x, y,
                                width, height, nullptr, nullptr, instance, this);
  if (!window) return std::unexpected("无法创建窗口：" + platform::last_error_text());
  ShowWindow(window, SW_SHOWDEFAULT);
  UpdateWindow(window);
  PostMessageW(window, kRunPosted, 0, 0);
  return {};
}

HRESULT WebView2Backend::on_environment(HRESULT result, ICoreWebView2Environment* environment) {
  if (FAILED(result) || !environment) {
    fail("无法创建网页视图环境：" + hresult_text(result));
    return S_OK;
  }
  environment_ = environment;
  const HRESULT created = environment_->CreateCoreWebView2Controller(
      window_, handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                       IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
                   [this](HRESULT r, ICoreWebView2Controller* c) { return on_controller(r, c); })
                   .Get());
  if (FAILED(created)) fail("无法创建网页视图：" + hresult_text(created));
  return S_OK;
}

HRESULT WebView2Backend::on_controller(HRESULT result, ICoreWebView2Controller* controller) {
  if (FAILED(result) || !controller) {
    fail("无法创建网页视图：" + hresult_text(result));
    return S_OK;
  }
  if (closing_) return S_OK;
  controller_ = controller;
  controller_->get_CoreWebView2(&view_);
  RECT bounds;
  GetClientRect(window_, &bounds);
  controller_->put_Bounds(bounds);

  ComPtr<ICoreWebView2Settings> settings;
  if (SUCCEEDED(view_->get_Settings(&settings))) {
    settings->put_AreDevToolsEnabled(options_.automation ? TRUE : FALSE);
    settings->put_IsStatusBarEnabled(FALSE);
    settings->put_AreHostObjectsAllowed(FALSE);
    settings->put_IsWebMessageEnabled(TRUE);
    // As in WebKitGTK: Ctrl+wheel and Ctrl+plus are the reader's own zoom,
    // not the browser's, and F5 or Ctrl+R would reload past the close
    // handshake that lets the page store its ink.
    settings->put_IsZoomControlEnabled(FALSE);
    ComPtr<ICoreWebView2Settings3> keys;
    if (!options_.automation &&
        SUCCEEDED(settings->QueryInterface(IID_ICoreWebView2Settings3, reinterpret_cast<void**>(keys.GetAddressOf())))) {
      keys->put_AreBrowserAcceleratorKeysEnabled(FALSE);
    }
  }
  attach_handlers();

  // The page script must be in place before the first document loads.
  view_->AddScriptToExecuteOnDocumentCreated(
      widen(options_.page_script).c_str(),
      handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
              IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>([this](HRESULT r, LPCWSTR) {
        if (FAILED(r)) {
          fail("无法注入宿主脚本：" + hresult_text(r));
          return S_OK;
        }
        if (view_) view_->Navigate(widen(options_.start_url).c_str());
        return S_OK;
      }).Get());
  return S_OK;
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

  view_->add_NavigationStarting(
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
          })
          .Get(),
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

  view_->add_ProcessFailed(
      handler<ICoreWebView2ProcessFailedEventHandler, IID_ICoreWebView2ProcessFailedEventHandler>(
          [this](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
            COREWEBVIEW2_PROCESS_FAILED_KIND kind;
            if (FAILED(args->get_ProcessFailedKind(&kind))) return S_OK;
            if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED ||
                kind == COREWEBVIEW2_PROCESS_FAILED_KIND_FRAME_RENDER_PROCESS_EXITED) {
              if (events_.page_gone) events_.page_gone();
            } else if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) {
              // The whole web view is gone with it; nothing is left to reload into.
              fail("网页视图意外退出");
            }
            return S_OK;
          })
          .Get(),
      &token);

  ComPtr<ICoreWebView2_4> view4;
  // By IID: mingw has no __uuidof for the SDK's interfaces.
  if (SUCCEEDED(view_->QueryInterface(IID_ICoreWebView2_4, reinterpret_cast<void**>(view4.GetAddressOf())))) {
    view4->add_DownloadStarting(
        handler<ICoreWebView2DownloadStartingEventHandler, IID_ICoreWebView2DownloadStartingEventHandler>(
            [this](ICoreWebView2*, ICoreWebView2DownloadStartingEventArgs* args) {
              on_download_starting(args);
              return S_OK;
            })
            .Get(),
        &token);
  }
}

void WebView2Backend::report_download(const std::string& name,
                                      const std::expected<std::string, std::string>& outcome) {
  if (!events_.download_done) return;
  DownloadOutcome report;
  report.name = name;
  report.ok = outcome.has_value();
  if (outcome) {
    report.path = *outcome;
  } else {
    report.error = outcome.error();
  }
  events_.download_done(std::move(report));
}

// The save dialog, opened in the Downloads folder with the page's name; the
// user confirms replacing a file that is there.
std::expected<std::filesystem::path, std::string> WebView2Backend::ask_where(const std::string& name) {
  std::wstring file = widen(name);
  file.resize(32768, L'\0');
  std::wstring folder;
  if (auto downloads = platform::downloads_dir()) folder = downloads->wstring();
  OPENFILENAMEW dialog{};
  dialog.lStructSize = sizeof dialog;
  dialog.hwndOwner = window_;
  dialog.lpstrFilter = L"所有文件\0*.*\0";
  dialog.lpstrFile = file.data();
  dialog.nMaxFile = static_cast<DWORD>(file.size());
  dialog.lpstrInitialDir = folder.empty() ? nullptr : folder.c_str();
  dialog.lpstrTitle = L"保存文件";
  dialog.Flags = OFN_EXPLORER | OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR | OFN_HIDEREADONLY;
  if (!GetSaveFileNameW(&dialog)) {
    const DWORD error = CommDlgExtendedError();
    if (error == 0) return std::unexpected(std::string("已取消保存"));
    return std::unexpected("保存失败：无法打开保存对话框（" + std::to_string(error) + "）");
  }
  return std::filesystem::path(file.c_str());
}

// Sets where a download goes, or refuses it, and reports how it ends.
void WebView2Backend::start_download(ICoreWebView2DownloadStartingEventArgs* args,
                                     ComPtr<ICoreWebView2DownloadOperation> download, const std::string& suggested,
                                     std::expected<std::filesystem::path, std::string> target) {
  if (!target) {
    args->put_Cancel(TRUE);
    report_download(suggested, std::unexpected(target.error()));
    return;
  }
  args->put_ResultFilePath(target->c_str());
  auto reported = std::make_shared<bool>(false);
  EventRegistrationToken token;
  download->add_StateChanged(
      handler<ICoreWebView2StateChangedEventHandler, IID_ICoreWebView2StateChangedEventHandler>(
          [this, suggested, reported](ICoreWebView2DownloadOperation* operation, IUnknown*) {
            COREWEBVIEW2_DOWNLOAD_STATE state;
            if (*reported || FAILED(operation->get_State(&state))) return S_OK;
            if (state == COREWEBVIEW2_DOWNLOAD_STATE_IN_PROGRESS) return S_OK;
            *reported = true;
            if (state == COREWEBVIEW2_DOWNLOAD_STATE_COMPLETED) {
              LPWSTR path = nullptr;
              operation->get_ResultFilePath(&path);
              report_download(suggested, take(path));
            } else {
              COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON reason = COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_NONE;
              operation->get_InterruptReason(&reason);
              report_download(suggested, std::unexpected(interrupt_text(reason)));
            }
            return S_OK;
          })
          .Get(),
      &token);
}

void WebView2Backend::on_download_starting(ICoreWebView2DownloadStartingEventArgs* args) {
  ComPtr<ICoreWebView2DownloadOperation> download;
  if (FAILED(args->get_DownloadOperation(&download))) {
    args->put_Cancel(TRUE);
    return;
  }
  LPWSTR uri = nullptr;
  download->get_Uri(&uri);
  if (!is_page_download(take(uri), app_origin_)) {
    args->put_Cancel(TRUE);
    return;
  }
  // No download bubble of the browser: the page says how it went.
  args->put_Handled(TRUE);

  // The runtime proposes its Downloads folder and the page's name.
  LPWSTR proposed = nullptr;
  args->get_ResultFilePath(&proposed);
  const std::filesystem::path proposed_path(proposed ? proposed : L"");
  if (proposed) CoTaskMemFree(proposed);
  const std::string suggested = platform::utf8_of(proposed_path.filename());
  const std::string name = platform::download_file_name(suggested);

  if (options_.automation) {
    // Straight into the Downloads folder, under a name nothing has yet.
    return start_download(args, download, suggested, platform::automatic_download_path(name));
  }

  // The dialog runs its own message loop: it opens after this handler has
  // returned, and the download waits on the deferral meanwhile.
  ComPtr<ICoreWebView2Deferral> deferral;
  if (FAILED(args->GetDeferral(&deferral))) {
    args->put_Cancel(TRUE);
    report_download(suggested, std::unexpected(std::string("保存失败：无法等待选择保存位置")));
    return;
  }
  ComPtr<ICoreWebView2DownloadStartingEventArgs> held(args);
  post([this, held, download, deferral, suggested, name] {
    start_download(held.Get(), download, suggested, ask_where(name));
    deferral->Complete();
  });
}

void WebView2Backend::on_resource_request(ICoreWebView2WebResourceRequestedEventArgs* args) {
  ComPtr<ICoreWebView2WebResourceRequest> request;
  if (FAILED(args->get_Request(&request))) return;
  LPWSTR uri = nullptr;
  request->get_Uri(&uri);
  const std::string url = take(uri);
  if (origin_of(url) != app_origin_ || !events_.scheme_request) return;

  const SchemeResponse answer = events_.scheme_request(SchemeRequest{webview2::request_path(url)});
  ComPtr<IStream> body;
  body.Attach(SHCreateMemStream(reinterpret_cast<const BYTE*>(answer.body.data()),
                                static_cast<UINT>(answer.body.size())));
  ComPtr<ICoreWebView2WebResourceResponse> response;
  const HRESULT made = environment_->CreateWebResourceResponse(
      body.Get(), answer.status, widen(reason_phrase(answer.status)).c_str(),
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

  if (auto made = create_window(); !made) return std::unexpected(made.error());

  auto* environment_options = new webview2::EnvironmentOptions(kTargetRuntime);
  ComPtr<ICoreWebView2EnvironmentOptions> environment_settings;
  environment_settings.Attach(environment_options);
  // The app scheme is registered before the environment exists; the page is
  // a secure context on it, as on Linux. Its own requests that carry an
  // Origin header (POSTs) must be let through by name.
  ComPtr<ICoreWebView2CustomSchemeRegistration> scheme;
  scheme.Attach(new webview2::SchemeRegistration(widen(options_.scheme),
                                                 {widen(options_.scheme + "://" + options_.host)}));
  ICoreWebView2CustomSchemeRegistration* schemes[] = {scheme.Get()};
  static_cast<ICoreWebView2EnvironmentOptions4*>(environment_options)->SetCustomSchemeRegistrations(1, schemes);

  const std::wstring user_data = options_.data_dir ? options_.data_dir->wstring() : std::wstring();
  const HRESULT started = CreateCoreWebView2EnvironmentWithOptions(
      nullptr, user_data.empty() ? nullptr : user_data.c_str(), environment_settings.Get(),
      handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
              IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
          [this](HRESULT r, ICoreWebView2Environment* e) { return on_environment(r, e); })
          .Get());
  if (FAILED(started)) {
    DestroyWindow(window_);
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
  return 0;
}

}  // namespace

std::unique_ptr<Backend> make_backend() { return std::make_unique<WebView2Backend>(); }

void show_start_failure(const std::string& text) {
  // A GUI program has no console: the text goes into a message box.
  MessageBoxW(nullptr, widen(text).c_str(), L"墨舟", MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

}  // namespace pennark::shell
