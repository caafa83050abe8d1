// WebKitGTK 4.1 backend of the shell: the one window, the app scheme, page
// messages with replies, events and the task pool. Every GTK, WebKit and JSC
// call happens on the UI thread.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <memory>
#include <thread>

#include "shell/gtk/bridge_script.hpp"
#include "shell/gtk/downloads.hpp"
#include "shell/shell.hpp"
#include "shell/task_pool.hpp"

namespace pennark::shell {
namespace {

const char* reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 404:
      return "Not Found";
    default:
      return "Internal Server Error";
  }
}

std::string origin_of(const std::string& url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return url;
  const auto path = url.find('/', scheme_end + 3);
  return path == std::string::npos ? url + "/" : url.substr(0, path + 1);
}

// The window icon at the usual sizes, drawn from one image.
GList* icon_list(const std::string& image) {
  GList* list = nullptr;
  for (int size : {16, 24, 32, 48, 64, 128, 256}) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    gdk_pixbuf_loader_set_size(loader, size, size);
    const bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(image.data()), image.size(),
                                            nullptr) &&
                    gdk_pixbuf_loader_close(loader, nullptr);
    if (GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr) {
      list = g_list_append(list, g_object_ref(pixbuf));
    }
    g_object_unref(loader);
  }
  return list;
}

class GtkShell final : public Shell {
 public:
  explicit GtkShell(const AppOptions& options)
      : options_(options), pool_(std::thread::hardware_concurrency()) {}

  std::expected<int, std::string> run();

  void emit(const std::string& name, const Json& payload) override {
    std::string script = "window.__PENNARK_HOST__&&window.__PENNARK_HOST__.emit(" + Json(name).dump() + "," +
                         payload.dump(-1, ' ', false, Json::error_handler_t::replace) + ");";
    post([this, script = std::move(script)] {
      if (view_) webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                     nullptr);
    });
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

  void spawn(std::function<void()> work) override { pool_.submit(std::move(work)); }

 private:
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);

  bool allowed_navigation(const char* uri) const;
  void request_close();
  void finish_close();

  AppOptions options_;
  TaskPool pool_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool close_requested_ = false;
  bool closing_ = false;
};

// How long a close waits for the page to store what it already shows.
constexpr guint kCloseGraceMs = 3000;

// Runs in the page when the window is asked to close; the page's hook settles
// the database writes it still has in flight.
constexpr const char* kBeforeCloseScript =
    "const settle = window.__pennarkBeforeClose;"
    "if (typeof settle === 'function') await settle();"
    "return true;";

void GtkShell::request_close() {
  if (close_requested_) return;
  close_requested_ = true;
  if (!view_) {
    finish_close();
    return;
  }
  g_timeout_add(kCloseGraceMs, +[](gpointer self) -> gboolean {
    static_cast<GtkShell*>(self)->finish_close();
    return G_SOURCE_REMOVE;
  }, this);
  webkit_web_view_call_async_javascript_function(
      view_, kBeforeCloseScript, -1, nullptr, nullptr, nullptr, nullptr,
      +[](GObject* view, GAsyncResult* result, gpointer self) {
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
        if (value) g_object_unref(value);
        if (error) g_error_free(error);
        static_cast<GtkShell*>(self)->finish_close();
      },
      this);
}

void GtkShell::finish_close() {
  if (closing_ || !window_) return;
  closing_ = true;
  gtk_widget_destroy(window_);
}

void GtkShell::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  SchemeResponse answer = self->options_.scheme_handler(SchemeRequest{path ? path : "/"});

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

gboolean GtkShell::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                              gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  std::shared_ptr<WebKitScriptMessageReply> held(webkit_script_message_reply_ref(reply),
                                                 webkit_script_message_reply_unref);
  std::shared_ptr<JSCContext> context(JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))), g_object_unref);

  auto answer = [held, context](std::expected<Json, std::string> result) {
    Json envelope = result ? Json{{"ok", true}, {"value", *result}} : Json{{"ok", false}, {"error", result.error()}};
    const std::string text = envelope.dump(-1, ' ', false, Json::error_handler_t::replace);
    JSCValue* js = jsc_value_new_from_json(context.get(), text.c_str());
    webkit_script_message_reply_return_value(held.get(), js);
    g_object_unref(js);
  };

  char* raw = jsc_value_to_json(value, 0);
  Json message = raw ? Json::parse(raw, nullptr, false) : Json();
  g_free(raw);
  if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
    answer(std::unexpected(std::string("无法识别的宿主消息")));
    return TRUE;
  }
  const Json args = message.contains("args") ? message["args"] : Json::object();
  self->options_.on_message(*self, message["cmd"].get<std::string>(), args, answer);
  return TRUE;
}

bool GtkShell::allowed_navigation(const char* uri) const {
  if (!uri) return false;
  const std::string target(uri);
  const std::string app_origin = options_.scheme + "://" + options_.host + "/";
  if (target.starts_with(app_origin) || target == "about:blank") return true;
  return !options_.start_url.empty() && target.starts_with(origin_of(options_.start_url));
}

gboolean GtkShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    if (gtk::is_page_download(webkit_uri_request_get_uri(request), self->options_.scheme + "://" + self->options_.host + "/")) {
      webkit_policy_decision_download(decision);
      return TRUE;
    }
    // A file dropped outside a drop zone would otherwise replace the page.
    if (!self->allowed_navigation(webkit_uri_request_get_uri(request))) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

void GtkShell::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "Pennark");
  webkit_application_info_set_version(info, 0, 3, 3);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) -> WebKitWebView* {
                     return static_cast<GtkShell*>(self)->view_;
                   }),
                   data);
}

std::expected<int, std::string> GtkShell::run() {
  // The program takes no command-line arguments, so GTK sees none either.
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("无法打开图形界面（没有可用的显示）"));

  WebKitWebsiteDataManager* data_manager =
      options_.data_dir ? webkit_website_data_manager_new(
                              "base-data-directory", options_.data_dir->c_str(), "base-cache-directory",
                              (options_.cache_dir ? *options_.cache_dir : *options_.data_dir / "cache").c_str(),
                              nullptr)
                        : webkit_website_data_manager_new_ephemeral();
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data_manager);
  g_object_unref(data_manager);
  if (!context) return std::unexpected(std::string("无法创建网页视图环境"));

  webkit_web_context_register_uri_scheme(context, options_.scheme.c_str(), &GtkShell::on_scheme_request, this,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, options_.scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, options_.scheme.c_str());

  gtk::watch_downloads(context, *this, !options_.automation);

  if (options_.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(&GtkShell::on_automation_started), this);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* script =
      webkit_user_script_new(gtk::kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, "pennark", nullptr)) {
    return std::unexpected(std::string("无法注册宿主消息通道"));
  }
  g_signal_connect(content, "script-message-with-reply-received::pennark", G_CALLBACK(&GtkShell::on_message), this);

  WebKitSettings* settings = webkit_settings_new();
  if (options_.automation) {
    webkit_settings_set_enable_developer_extras(settings, TRUE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  }

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                       "settings", settings, "is-controlled-by-automation",
                                       options_.automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  if (!view_) return std::unexpected(std::string("无法创建网页视图"));
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkShell::on_decide_policy), this);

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
  if (!options_.window.icon.empty()) {
    GList* icons = icon_list(options_.window.icon);
    gtk_window_set_icon_list(GTK_WINDOW(window_), icons);
    g_list_free_full(icons, g_object_unref);
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     auto* shell = static_cast<GtkShell*>(self);
                     shell->view_ = nullptr;
                     shell->window_ = nullptr;
                     gtk_main_quit();
                   }),
                   this);
  // Closing the window, or the view (a WebDriver session ends that way), first
  // lets the page store the ink it already shows.
  g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     auto* shell = static_cast<GtkShell*>(self);
                     if (shell->closing_) return FALSE;
                     shell->request_close();
                     return TRUE;
                   }),
                   this);
  g_signal_connect(view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer self) {
                     static_cast<GtkShell*>(self)->request_close();
                   }),
                   this);

  const std::string start =
      options_.start_url.empty() ? options_.scheme + "://" + options_.host + "/" : options_.start_url;
  webkit_web_view_load_uri(view_, start.c_str());
  gtk_widget_show_all(window_);
  gtk_main();
  return 0;
}

}  // namespace

std::expected<int, std::string> run(const AppOptions& options) {
  // Kept alive to the end of the process: tasks may still run while it exits.
  auto* shell = new GtkShell(options);
  return shell->run();
}

}  // namespace pennark::shell
