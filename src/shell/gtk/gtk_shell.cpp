// WebKitGTK 4.1 backend of the shell: the window, the app scheme, page
// messages in and scripts out. The bridge itself lives above, in the shell.
// Every GTK, WebKit and JSC call happens on the UI thread.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <memory>

#include "main/version.hpp"
#include "shell/gtk/downloads.hpp"
#include "shell/gtk/stream_body.hpp"
#include "shell/navigation.hpp"
#include "shell/shell.hpp"

namespace pennark::shell {
namespace {

constexpr const char* kDesktopId = "com.pennark.desktop";

constexpr const char* kHostWorld = "pennark-host";
constexpr const char* kHandlerName = "pennark";

// Runs in the host's script world of the top frame only: the one place the
// message handler can be reached from.
constexpr const char* kChannelScript = R"JS((() => {
  const handler = window.webkit.messageHandlers.pennark;
  const channel = new MessageChannel();
  channel.port1.onmessage = (event) => { if (typeof event.data === "string") handler.postMessage(event.data); };
  window.postMessage("pennark-host-channel", location.origin, [channel.port2]);
})();)JS";

// The window icon at the usual sizes, drawn from one image.
GList* icon_list(const std::string& image) {
  GList* list = nullptr;
  for (int size : {16, 24, 32, 48, 64, 128, 256}) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    gdk_pixbuf_loader_set_size(loader, size, size);
    const bool ok =
        gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(image.data()), image.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr);
    if (GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr) {
      list = g_list_append(list, g_object_ref(pixbuf));
    }
    g_object_unref(loader);
  }
  return list;
}

class GtkBackend final : public Backend {
 public:
  // The message handler lives in a script world of its own, so no frame's
  // page scripts see it; the top frame's own script in that world hands the
  // page one end of a channel to it (texts sent before it comes wait).
  std::string post_function() const override {
    return R"JS((() => {
  let port = null;
  const waiting = [];
  window.addEventListener("message", (event) => {
    if (port || event.source !== window || event.data !== "pennark-host-channel" || !event.ports[0]) return;
    event.stopImmediatePropagation();
    port = event.ports[0];
    for (const text of waiting.splice(0)) port.postMessage(text);
  }, true);
  return (text) => { if (port) port.postMessage(text); else waiting.push(text); };
})())JS";
  }

  std::expected<int, std::string> run(const BackendOptions& options, BackendEvents events) override;

  // WebKitGTK takes scripts of any size the process can hold.
  void evaluate(const std::string& script, std::function<void(const std::string&)>) override {
    if (view_)
      webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  void post(std::function<void()> work) override {
    auto* boxed = new std::function<void()>(std::move(work));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  void reload() override {
    if (view_) webkit_web_view_load_uri(view_, options_.start_url.c_str());
  }

  // The view stays (hidden): ending it would end a WebDriver session's browser.
  void show_message(const std::string& text) override {
    if (!box_ || !view_) return;
    GtkWidget* label = gtk_label_new(text.c_str());
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_widget_hide(GTK_WIDGET(view_));
    gtk_box_pack_start(GTK_BOX(box_), label, TRUE, TRUE, 0);
    gtk_widget_show(label);
  }

  std::expected<void, std::string> open_external(const std::string& url) override {
    GError* error = nullptr;
    if (gtk_show_uri_on_window(window_ ? GTK_WINDOW(window_) : nullptr, url.c_str(), GDK_CURRENT_TIME, &error))
      return {};
    std::string text = error && error->message ? error->message : "未知错误";
    if (error) g_error_free(error);
    return std::unexpected(text);
  }

  void close() override {
    if (window_) gtk_widget_destroy(window_);
  }

  void present(const std::string& startup_id) override {
    if (!window_) return;
    // The token carries the later start's time, so the window manager lets
    // the window take the focus.
    if (!startup_id.empty()) gtk_window_set_startup_id(GTK_WINDOW(window_), startup_id.c_str());
    gtk_window_present(GTK_WINDOW(window_));
  }

 private:
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);

  std::string app_origin() const { return options_.scheme + "://" + options_.host + "/"; }
  WebKitWebView* create_web_view(WebKitWebContext* context, WebKitUserContentManager* content);

  BackendOptions options_;
  BackendEvents events_;
  GtkWidget* window_ = nullptr;
  GtkWidget* box_ = nullptr;
  WebKitWebView* view_ = nullptr;
};

void GtkBackend::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<GtkBackend*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (path && self->events_.stream_request && !self->options_.stream_prefix.empty() &&
      std::string_view(path).starts_with(self->options_.stream_prefix)) {
    gtk::start_stream_request(request, self->events_.stream_request,
                              [self](std::function<void()> work) { self->post(std::move(work)); });
    return;
  }
  SchemeResponse answer = self->events_.scheme_request(SchemeRequest{path ? path : "/"});

  GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), reason_phrase(answer.status));
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer.headers) {
    // WebKit takes the type from the response itself, fetch() from the headers.
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
      webkit_uri_scheme_response_set_content_type(response, value.c_str());
    }
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Passes on what the page posts, provided it is a string. The view handed to the shell points into
// raw, which is freed right after, so the receiver must copy whatever it keeps.
void GtkBackend::on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* self = static_cast<GtkBackend*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  char* raw = jsc_value_to_string(value);
  if (!raw) return;
  self->events_.message(std::string_view(raw));
  g_free(raw);
}

// TRUE tells WebKit that the decision was made here; FALSE leaves it to the default handling,
// which is where permitted navigations and response decisions end up.
gboolean GtkBackend::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                      gpointer data) {
  auto* self = static_cast<GtkBackend*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // Links and scripts that ask for a new window get none, since this backend has a single view.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    // Tested before the navigation rule, so an address that counts as a page download is saved
    // even if allowed_navigation would turn it down.
    if (uri && is_page_download(uri, self->app_origin())) {
      webkit_policy_decision_download(decision);
      return TRUE;
    }
    // A file dropped outside a drop zone would otherwise replace the page.
    if (!uri || !allowed_navigation(uri, self->app_origin(), self->options_.start_url)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

void GtkBackend::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, version::kProductName);
  webkit_application_info_set_version(info, version::kMajor, version::kMinor, version::kPatch);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  // The session is given the existing view and no new one. view_ is read when the signal fires, so
  // it need not be set when the handler is connected.
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) -> WebKitWebView* {
                     return static_cast<GtkBackend*>(self)->view_;
                   }),
                   data);
}

// The one place the web view is made, with everything it is wired to.
WebKitWebView* GtkBackend::create_web_view(WebKitWebContext* context, WebKitUserContentManager* content) {
  WebKitSettings* settings = webkit_settings_new();
  if (options_.automation) webkit_settings_set_enable_developer_extras(settings, TRUE);
  if (options_.page_console) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, "settings", settings, "is-controlled-by-automation",
                                            options_.automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  if (!view) return nullptr;
  g_signal_connect(view, "decide-policy", G_CALLBACK(&GtkBackend::on_decide_policy), this);
  // No browser menu: its Reload would cut IndexedDB writes short, and Back,
  // Save as, Print or Inspect have no place here.
  g_signal_connect(view, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                  gpointer) -> gboolean { return TRUE; }),
                   nullptr);
  g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer self) {
                     static_cast<GtkBackend*>(self)->events_.close_requested();
                   }),
                   this);
  g_signal_connect(view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
                     // Ended on purpose (the window is going): nothing to mend.
                     if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
                     static_cast<GtkBackend*>(self)->events_.page_gone();
                   }),
                   this);
  return view;
}

std::expected<int, std::string> GtkBackend::run(const BackendOptions& options, BackendEvents events) {
  options_ = options;
  events_ = std::move(events);
  // The program reads its own arguments (files to open), so GTK sees none.
  // The program name is the desktop entry's, which desktops match windows by.
  g_set_prgname(kDesktopId);
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("无法打开图形界面（没有可用的显示）"));

  // The library in IndexedDB is the only copy of the user's work, and this web
  // view has no navigator.storage to ask for persistence. WebKit evicts only
  // past a total quota (none while total-storage-ratio is -1) and refuses
  // writes past the origin quota (1 GiB by default), so the one origin of the
  // page may use the whole volume and nothing is ever evicted. Tracking
  // prevention, which clears the data of sites without user interaction, stays off.
  WebKitWebsiteDataManager* data_manager =
      options_.data_dir ? webkit_website_data_manager_new(
                              "base-data-directory", options_.data_dir->c_str(), "base-cache-directory",
                              (options_.cache_dir ? *options_.cache_dir : *options_.data_dir / "cache").c_str(),
                              "origin-storage-ratio", 1.0, "total-storage-ratio", -1.0, nullptr)
                        : webkit_website_data_manager_new_ephemeral();
  webkit_website_data_manager_set_itp_enabled(data_manager, FALSE);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data_manager);
  g_object_unref(data_manager);
  if (!context) return std::unexpected(std::string("无法创建网页视图环境"));

  webkit_web_context_register_uri_scheme(context, options_.scheme.c_str(), &GtkBackend::on_scheme_request, this,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, options_.scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, options_.scheme.c_str());

  gtk::watch_downloads(
      context, [this](DownloadOutcome outcome) { events_.download_done(std::move(outcome)); }, !options_.automation);

  if (options_.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(&GtkBackend::on_automation_started), this);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* scripts[] = {
      webkit_user_script_new(options_.page_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr),
      webkit_user_script_new_for_world(kChannelScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kHostWorld, nullptr, nullptr)};
  for (WebKitUserScript* script : scripts) {
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  g_signal_connect(content, (std::string("script-message-received::") + kHandlerName).c_str(),
                   G_CALLBACK(&GtkBackend::on_message), this);
  if (!webkit_user_content_manager_register_script_message_handler_in_world(content, kHandlerName, kHostWorld)) {
    return std::unexpected(std::string("无法注册宿主消息通道"));
  }

  view_ = create_web_view(context, content);
  g_object_unref(content);
  if (!view_) return std::unexpected(std::string("无法创建网页视图"));

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), options_.window.title.c_str());
  gtk_widget_set_name(window_, options_.window.label.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), options_.window.width, options_.window.height);
  GdkGeometry hints{};
  hints.min_width = options_.window.min_width;
  hints.min_height = options_.window.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(GTK_WINDOW(window_), TRUE);
  // The icon is the page layer's own, drawn at the usual sizes.
  const SchemeResponse icon = events_.scheme_request(SchemeRequest{"/icon.svg"});
  if (icon.status == 200 && !icon.body.empty()) {
    GList* icons = icon_list(icon.body);
    gtk_window_set_icon_list(GTK_WINDOW(window_), icons);
    g_list_free_full(icons, g_object_unref);
  }
  box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(box_), GTK_WIDGET(view_), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window_), box_);
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     auto* backend = static_cast<GtkBackend*>(self);
                     backend->view_ = nullptr;
                     backend->box_ = nullptr;
                     backend->window_ = nullptr;
                     gtk_main_quit();
                   }),
                   this);
  // Closing goes through the shell, which lets the page store its ink first.
  g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     static_cast<GtkBackend*>(self)->events_.close_requested();
                     return TRUE;
                   }),
                   this);

  // A logout or shutdown ends the program with SIGTERM: the page stores its
  // ink first, as when the window is closed.
  g_unix_signal_add(
      SIGTERM,
      +[](gpointer self) -> gboolean {
        static_cast<GtkBackend*>(self)->events_.close_requested();
        return G_SOURCE_CONTINUE;
      },
      this);

  webkit_web_view_load_uri(view_, options_.start_url.c_str());
  gtk_widget_show_all(window_);
  gtk_main();
  return 0;
}

}  // namespace

std::unique_ptr<Backend> make_backend() { return std::make_unique<GtkBackend>(); }

// Goes to stderr because a failed start may mean that there is no display for a dialog. stdout is
// flushed first so that output still buffered there comes out ahead of the message.
void show_start_failure(const std::string& text) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

}  // namespace pennark::shell
