// Downloads of the web view (exported backups and the like) land on the disk
// here; the page learns how each one ended through an event.
#include "shell/gtk/downloads.hpp"

#include <gtk/gtk.h>

#include <filesystem>
#include <system_error>
#include <utility>

#include "platform/download_target.hpp"
#include "platform/folders.hpp"
#include "platform/text.hpp"

namespace pennark::shell::gtk {
namespace {

namespace fs = std::filesystem;

using Done = std::function<void(DownloadOutcome)>;

// State of one download, attached to the WebKitDownload and freed with it. `done` points into the
// Watch, which lives as long as the signal connection on the context. An empty `error` at the end
// means success.
struct Download {
  const Done* done = nullptr;
  bool ask = false;
  std::string name;
  std::string path;
  // Set when the download failed or was cancelled; our own reason wins over WebKit's.
  std::string error;
};

// Valid only after on_download_started has attached the state.
Download* state_of(WebKitDownload* download) {
  return static_cast<Download*>(g_object_get_data(G_OBJECT(download), "pennark-download"));
}

void set_destination(WebKitDownload* download, const fs::path& path, bool overwrite) {
  state_of(download)->path = platform::utf8_of(path);
  // Overwriting is allowed only after the chooser, which has asked the user. An automatic name was
  // free when picked, and a file that appears there since is not replaced.
  webkit_download_set_allow_overwrite(download, overwrite ? TRUE : FALSE);
  // The 4.1 API takes the destination as a file URI.
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  webkit_download_set_destination(download, uri ? uri : path.c_str());
  g_free(uri);
}

// The reason is stored before the cancel, because cancelling raises "failed" with WebKit's own
// error, and on_failed leaves a reason that is already set.
void refuse(WebKitDownload* download, std::string reason) {
  state_of(download)->error = std::move(reason);
  webkit_download_cancel(download);
}

// Automation: straight into the Downloads folder, under a free name.
void save_without_asking(WebKitDownload* download, const std::string& name) {
  auto path = platform::automatic_download_path(name);
  if (!path) return refuse(download, path.error());
  set_destination(download, *path, false);
}

void ask_where(WebKitDownload* download, const std::string& name) {
  WebKitWebView* view = webkit_download_get_web_view(download);
  // gtk_widget_get_toplevel returns the topmost widget even when it is no window, hence the check
  // before the cast below.
  GtkWidget* top = view ? gtk_widget_get_toplevel(GTK_WIDGET(view)) : nullptr;
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new("保存文件", top && gtk_widget_is_toplevel(top) ? GTK_WINDOW(top) : nullptr,
                                  GTK_FILE_CHOOSER_ACTION_SAVE, "保存", "取消");
  GtkFileChooser* files = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_do_overwrite_confirmation(files, TRUE);
  if (auto folder = platform::downloads_dir()) {
    std::error_code error;
    // Without an existing Downloads folder the chooser simply opens at its own default.
    if (fs::is_directory(*folder, error)) gtk_file_chooser_set_current_folder(files, folder->c_str());
  }
  gtk_file_chooser_set_current_name(files, name.c_str());
  // The answer comes after ask_where has returned, so the handler gets its own reference to the
  // download and releases it at the end, on both paths.
  g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                     auto* download = static_cast<WebKitDownload*>(data);
                     if (response == GTK_RESPONSE_ACCEPT) {
                       gchar* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
                       // Null when the chosen place has no local path, such as a network location.
                       if (chosen)
                         set_destination(download, fs::path(chosen), true);
                       else
                         refuse(download, "选的位置不是本地文件夹");
                       g_free(chosen);
                     } else {
                       refuse(download, "已取消保存");
                     }
                     // A native chooser is no widget and has no parent to free it; this drops the
                     // reference from gtk_file_chooser_native_new.
                     g_object_unref(dialog);
                     g_object_unref(download);
                   }),
                   g_object_ref(download));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

gboolean on_decide_destination(WebKitDownload* download, const gchar* suggested, gpointer) {
  Download* state = state_of(download);
  // The suggested name is kept for the report to the page, while the file gets the name that
  // download_file_name makes of it.
  state->name = suggested ? suggested : "";
  const std::string name = platform::download_file_name(state->name);
  // Returning TRUE without a destination yet holds the download until one is set.
  if (state->ask)
    ask_where(download, name);
  else
    save_without_asking(download, name);
  return TRUE;
}

void on_failed(WebKitDownload*, GError* error, gpointer data) {
  auto* state = static_cast<Download*>(data);
  if (!state->error.empty()) return;
  // A cancel that did not come through refuse() gets the same wording as one from the chooser.
  if (g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER)) {
    state->error = "已取消保存";
  } else {
    state->error = std::string("保存失败：") + (error && error->message ? error->message : "未知错误");
  }
}

// WebKit emits "finished" after "failed" too, so this one handler reports both outcomes, and the
// state shows which it was.
void on_finished(WebKitDownload* download, gpointer data) {
  auto* state = static_cast<Download*>(data);
  DownloadOutcome outcome{state->name, state->error.empty(), {}, {}};
  if (outcome.ok) {
    outcome.path = state->path;
  } else {
    outcome.error = state->error;
  }
  (*state->done)(std::move(outcome));
  // Drops the reference taken at the start. It must come last: it may free the download, and
  // `state` with it.
  g_object_unref(download);
}

// Settings shared by all downloads of one context; freed when the signal handler is disconnected.
struct Watch {
  Done done;
  bool ask;
};

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  const auto* watch = static_cast<Watch*>(data);
  auto* state = new Download{&watch->done, watch->ask, {}, {}, {}};
  // Attached before the signals are connected, since their handlers depend on it. The object owns
  // the state from here on.
  g_object_set_data_full(G_OBJECT(download), "pennark-download", state,
                         [](gpointer p) { delete static_cast<Download*>(p); });
  // Held until it finishes, whatever the context does with it meanwhile.
  g_object_ref(download);
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
  g_signal_connect(download, "failed", G_CALLBACK(on_failed), state);
  g_signal_connect(download, "finished", G_CALLBACK(on_finished), state);
}

}  // namespace

// Call it before downloads start: those already running are not picked up. With `ask` each one
// opens a chooser, without it files go to the Downloads folder.
void watch_downloads(WebKitWebContext* context, std::function<void(DownloadOutcome)> done, bool ask) {
  g_signal_connect_data(
      context, "download-started", G_CALLBACK(on_download_started), new Watch{std::move(done), ask},
      [](gpointer p, GClosure*) { delete static_cast<Watch*>(p); }, GConnectFlags{});
}

}  // namespace pennark::shell::gtk
