// The WebView2 backend's downloads: where each goes, and how it ended.
#include "shell/webview2/downloads.hpp"

#include <commdlg.h>

#include <expected>
#include <filesystem>
#include <memory>

#include "platform/download_target.hpp"
#include "platform/folders.hpp"
#include "platform/text.hpp"
#include "platform/win32.hpp"
#include "shell/navigation.hpp"
#include "shell/webview2/com.hpp"
#include "shell/webview2/rules.hpp"

namespace pennark::shell::webview2 {
namespace {

using platform::widen;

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

std::string take(LPWSTR text) {
  if (!text) return {};
  std::string out = platform::narrow(text);
  CoTaskMemFree(text);
  return out;
}

class Watcher : public std::enable_shared_from_this<Watcher> {
 public:
  explicit Watcher(DownloadSettings settings) : settings_(std::move(settings)) {}
  void on_starting(ICoreWebView2DownloadStartingEventArgs* args);

 private:
  void report(const std::string& name, const std::expected<std::string, std::string>& outcome);
  std::expected<std::filesystem::path, std::string> ask_where(const std::string& name);
  void start(ICoreWebView2DownloadStartingEventArgs* args, ComPtr<ICoreWebView2DownloadOperation> download,
             const std::string& name, std::expected<std::filesystem::path, std::string> target);

  DownloadSettings settings_;
};

void Watcher::report(const std::string& name, const std::expected<std::string, std::string>& outcome) {
  if (!settings_.done) return;
  DownloadOutcome report;
  report.name = name;
  report.ok = outcome.has_value();
  if (outcome) {
    report.path = *outcome;
  } else {
    report.error = outcome.error();
  }
  settings_.done(std::move(report));
}

// The save dialog, opened in the Downloads folder with the page's name; the
// user confirms replacing a file that is there.
std::expected<std::filesystem::path, std::string> Watcher::ask_where(const std::string& name) {
  std::wstring file = widen(name);
  file.resize(32768, L'\0');
  std::wstring folder;
  if (auto downloads = platform::downloads_dir()) folder = downloads->wstring();
  OPENFILENAMEW dialog{};
  dialog.lStructSize = sizeof dialog;
  dialog.hwndOwner = settings_.owner ? settings_.owner() : nullptr;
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

// Sets where a download goes, or refuses it, and reports how it ends, by the
// page's name.
void Watcher::start(ICoreWebView2DownloadStartingEventArgs* args, ComPtr<ICoreWebView2DownloadOperation> download,
                    const std::string& name, std::expected<std::filesystem::path, std::string> target) {
  if (!target) {
    args->put_Cancel(TRUE);
    report(name, std::unexpected(target.error()));
    return;
  }
  args->put_ResultFilePath(target->c_str());
  auto reported = std::make_shared<bool>(false);
  EventRegistrationToken token;
  download->add_StateChanged(
      handler<ICoreWebView2StateChangedEventHandler, IID_ICoreWebView2StateChangedEventHandler>(
          [self = shared_from_this(), name, reported](ICoreWebView2DownloadOperation* operation, IUnknown*) {
            COREWEBVIEW2_DOWNLOAD_STATE state;
            if (*reported || FAILED(operation->get_State(&state))) return S_OK;
            if (state == COREWEBVIEW2_DOWNLOAD_STATE_IN_PROGRESS) return S_OK;
            *reported = true;
            if (state == COREWEBVIEW2_DOWNLOAD_STATE_COMPLETED) {
              LPWSTR path = nullptr;
              operation->get_ResultFilePath(&path);
              self->report(name, take(path));
            } else {
              COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON reason = COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_NONE;
              operation->get_InterruptReason(&reason);
              self->report(name, std::unexpected(interrupt_text(reason)));
            }
            return S_OK;
          })
          .Get(),
      &token);
}

void Watcher::on_starting(ICoreWebView2DownloadStartingEventArgs* args) {
  ComPtr<ICoreWebView2DownloadOperation> download;
  if (FAILED(args->get_DownloadOperation(&download))) {
    args->put_Cancel(TRUE);
    return;
  }
  LPWSTR uri = nullptr;
  download->get_Uri(&uri);
  if (!is_page_download(take(uri), settings_.app_origin)) {
    args->put_Cancel(TRUE);
    return;
  }
  // No download bubble of the browser: the page says how it went.
  args->put_Handled(TRUE);

  // The runtime proposes its Downloads folder and a free name made from the
  // page's; reports and the dialog go by the page's own.
  LPWSTR proposed = nullptr;
  args->get_ResultFilePath(&proposed);
  const std::filesystem::path proposed_path(proposed ? proposed : L"");
  if (proposed) CoTaskMemFree(proposed);
  const std::string suggested = platform::utf8_of(page_download_name(proposed_path, [](const std::filesystem::path& p) {
    std::error_code error;
    return std::filesystem::exists(p, error);
  }));
  const std::string name = platform::download_file_name(suggested);

  if (!settings_.ask) {
    // Straight into the Downloads folder, under a name nothing has yet.
    return start(args, download, suggested, platform::automatic_download_path(name));
  }

  // The dialog runs its own message loop: it opens after this handler has
  // returned, and the download waits on the deferral meanwhile.
  ComPtr<ICoreWebView2Deferral> deferral;
  if (FAILED(args->GetDeferral(&deferral))) {
    args->put_Cancel(TRUE);
    report(suggested, std::unexpected(std::string("保存失败：无法等待选择保存位置")));
    return;
  }
  ComPtr<ICoreWebView2DownloadStartingEventArgs> held(args);
  settings_.post([self = shared_from_this(), held, download, deferral, suggested, name] {
    self->start(held.Get(), download, suggested, self->ask_where(name));
    deferral->Complete();
  });
}

}  // namespace

void watch_downloads(ICoreWebView2* view, DownloadSettings settings) {
  ComPtr<ICoreWebView2_4> view4;
  // By IID: mingw has no __uuidof for the SDK's interfaces.
  if (FAILED(view->QueryInterface(IID_ICoreWebView2_4, reinterpret_cast<void**>(view4.GetAddressOf())))) return;
  // Lives as long as the handler, which the view holds.
  auto watcher = std::make_shared<Watcher>(std::move(settings));
  EventRegistrationToken token;
  view4->add_DownloadStarting(
      handler<ICoreWebView2DownloadStartingEventHandler, IID_ICoreWebView2DownloadStartingEventHandler>(
          [watcher](ICoreWebView2*, ICoreWebView2DownloadStartingEventArgs* args) {
            watcher->on_starting(args);
            return S_OK;
          })
          .Get(),
      &token);
}

}  // namespace pennark::shell::webview2
