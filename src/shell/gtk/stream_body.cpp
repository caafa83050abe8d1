/*
 * Turns a WebKit scheme request into a StreamCall and a reply whose bytes can reach WebKit while
 * they are still being produced. start_stream_request gathers method, path, headers and a body
 * reader and passes them to serve. The reply owns a BytePipe that write and end fill directly,
 * while head posts a closure that wraps the same pipe in a GInputStream and finishes the request
 * with it. Closing or finalizing that stream closes the pipe's reader side.
 */
#include "shell/gtk/stream_body.hpp"

#include <libsoup/soup.h>

#include "shell/navigation.hpp"

// The GObject side: a plain blocking read_fn, which GIO runs on its own
// threads for WebKit's asynchronous reads.
struct PennarkPipeStream {
  GInputStream parent;
  // GObject allocates the instance as zeroed memory and runs no C++ constructor, so the shared_ptr
  // lives on the heap behind a raw pointer.
  std::shared_ptr<pennark::net::BytePipe>* pipe;
};
struct PennarkPipeStreamClass {
  GInputStreamClass parent_class;
};

G_DEFINE_TYPE(PennarkPipeStream, pennark_pipe_stream, G_TYPE_INPUT_STREAM)

static gssize pennark_pipe_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable,
                                       GError** error) {
  auto& pipe = *reinterpret_cast<PennarkPipeStream*>(stream)->pipe;
  gulong handler = 0;
  if (cancellable) {
    // A cancel can come from another thread, so it wakes the pipe, and the predicate given to read
    // reports it. If the cancellable is already cancelled, GLib runs the callback at once and
    // returns 0, which leaves nothing to disconnect.
    handler = g_cancellable_connect(cancellable, G_CALLBACK(+[](GCancellable*, gpointer data) {
                                      static_cast<pennark::net::BytePipe*>(data)->wake();
                                    }),
                                    pipe.get(), nullptr);
  }
  std::string failure;
  const std::ptrdiff_t got = pipe->read(static_cast<char*>(buffer), count, failure, [cancellable] {
    return cancellable && g_cancellable_is_cancelled(cancellable);
  });
  // Disconnecting waits for a callback still running, so none can use the raw pipe pointer after
  // this read returns.
  if (handler) g_cancellable_disconnect(cancellable, handler);
  if (got < 0) {
    // A cancel takes precedence over the pipe's own failure text.
    if (cancellable && g_cancellable_set_error_if_cancelled(cancellable, error)) return -1;
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, failure.c_str());
    return -1;
  }
  return got;
}

static gboolean pennark_pipe_stream_close(GInputStream* stream, GCancellable*, GError**) {
  (*reinterpret_cast<PennarkPipeStream*>(stream)->pipe)->close_reader();
  return TRUE;
}

static void pennark_pipe_stream_finalize(GObject* object) {
  auto* self = reinterpret_cast<PennarkPipeStream*>(object);
  (*self->pipe)->close_reader();
  delete self->pipe;
  G_OBJECT_CLASS(pennark_pipe_stream_parent_class)->finalize(object);
}

static void pennark_pipe_stream_class_init(PennarkPipeStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = pennark_pipe_stream_finalize;
  G_INPUT_STREAM_CLASS(klass)->read_fn = pennark_pipe_stream_read;
  G_INPUT_STREAM_CLASS(klass)->close_fn = pennark_pipe_stream_close;
}

static void pennark_pipe_stream_init(PennarkPipeStream* self) { self->pipe = nullptr; }

namespace pennark::shell::gtk {

GInputStream* pipe_input_stream_new(std::shared_ptr<BytePipe> pipe) {
  auto* stream = static_cast<PennarkPipeStream*>(g_object_new(pennark_pipe_stream_get_type(), nullptr));
  // Read, close and finalize dereference this pointer unchecked, so it is set before the stream is
  // handed out.
  stream->pipe = new std::shared_ptr<BytePipe>(std::move(pipe));
  return G_INPUT_STREAM(stream);
}

namespace {

class GtkStreamReply final : public StreamReply {
 public:
  GtkStreamReply(WebKitURISchemeRequest* request, std::function<void(std::function<void()>)> post)
      : request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))), post_(std::move(post)) {}

  // A reply dropped before head still answers, with a 500 and a short body, so the request is not
  // left open. After head, request_ is null and only the last end runs.
  ~GtkStreamReply() override {
    if (request_) {
      head(500, {{"Content-Type", "text/plain; charset=utf-8"}});
      write("no answer");
      end(std::nullopt);
    }
    end(std::string("the answer was not finished"));
  }

  void head(int status, HeaderFields headers) override {
    if (!request_) return;
    WebKitURISchemeRequest* request = request_;
    // Clearing the member makes a second head do nothing and passes the constructor's reference to
    // the closure, which releases it when done.
    request_ = nullptr;
    post_([request, pipe = pipe_, status, headers = std::move(headers)] {
      // -1 tells WebKit the length is unknown. A Content-Length of 2048 makes it 2048; if the
      // field repeats, the last one wins.
      gint64 length = -1;
      for (const auto& [name, value] : headers) {
        if (g_ascii_strcasecmp(name.c_str(), "Content-Length") == 0)
          length = g_ascii_strtoll(value.c_str(), nullptr, 10);
      }
      GInputStream* stream = pipe_input_stream_new(pipe);
      WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
      webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason_phrase(status));
      SoupMessageHeaders* fields = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
      for (const auto& [name, value] : headers) {
        if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
          webkit_uri_scheme_response_set_content_type(response, value.c_str());
        }
        soup_message_headers_append(fields, name.c_str(), value.c_str());
      }
      // The response takes ownership of fields, so they are not freed below.
      webkit_uri_scheme_response_set_http_headers(response, fields);
      webkit_uri_scheme_request_finish_with_response(request, response);
      g_object_unref(response);
      g_object_unref(stream);
      g_object_unref(request);
    });
  }

  bool write(std::string_view chunk) override { return pipe_->write(chunk); }

  void end(std::optional<std::string> failure) override { pipe_->end(std::move(failure)); }

 private:
  WebKitURISchemeRequest* request_;
  std::function<void(std::function<void()>)> post_;
  std::shared_ptr<BytePipe> pipe_ = std::make_shared<BytePipe>();
};

}  // namespace

void start_stream_request(WebKitURISchemeRequest* request,
                          const std::function<void(StreamCall, std::shared_ptr<StreamReply>)>& serve,
                          std::function<void(std::function<void()>)> post) {
  StreamCall call;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  call.method = method ? method : "GET";
  const char* path = webkit_uri_scheme_request_get_path(request);
  call.path = path ? path : "/";
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, headers);
    const char* name = nullptr;
    const char* value = nullptr;
    while (soup_message_headers_iter_next(&iter, &name, &value)) call.headers.emplace_back(name, value);
  }
  if (GInputStream* body = webkit_uri_scheme_request_get_http_body(request)) {
    // Copies of the body reader share this one reference, and the last to go releases the stream.
    std::shared_ptr<GInputStream> held(body, g_object_unref);
    // A result of 0 is the end of the body; a failed read gives nullopt and its error text is
    // dropped.
    call.body = [held](char* buffer, std::size_t size) -> std::optional<std::size_t> {
      GError* error = nullptr;
      const gssize got = g_input_stream_read(held.get(), buffer, size, nullptr, &error);
      if (got < 0) {
        g_clear_error(&error);
        return std::nullopt;
      }
      return static_cast<std::size_t>(got);
    };
  }
  serve(std::move(call), std::make_shared<GtkStreamReply>(request, std::move(post)));
}

}  // namespace pennark::shell::gtk
