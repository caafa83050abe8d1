/*
 * Carries a streamed web request between WebView2's COM interfaces and the code that serves it.
 * start_stream_request copies the method and headers out of the request, wraps its body in a
 * reader, takes a deferral and hands all of it to serve with a reply object. The reply and the
 * IStream given to WebView2 share one pipe: write and end fill it, Read drains it. The response
 * itself is built in work passed to post, so chunks may enter the pipe before WebView2 has the
 * stream.
 */
#include "shell/webview2/stream_body.hpp"

#include <shlwapi.h>

#include <algorithm>

#include "platform/win32.hpp"
#include "shell/navigation.hpp"
#include "shell/webview2/rules.hpp"

namespace pennark::shell::webview2 {
namespace {

class PipeStream final : public ComObject<Implements<IStream, IID_IStream>> {
 public:
  explicit PipeStream(std::shared_ptr<net::BytePipe> pipe) : pipe_(std::move(pipe)) {}
  ~PipeStream() override { pipe_->close_reader(); }

  HRESULT STDMETHODCALLTYPE Read(void* buffer, ULONG size, ULONG* read) override {
    if (read) *read = 0;
    // Returns before the pipe is asked, because a count of 0 from it means the end and would come
    // back as S_FALSE.
    if (size == 0) return S_OK;
    std::string failure;
    const std::ptrdiff_t got = pipe_->read(static_cast<char*>(buffer), size, failure);
    if (got < 0) return STG_E_READFAULT;
    if (read) *read = static_cast<ULONG>(got);
    // A short read is still a success: asked for 4096 bytes with 100 returned by the pipe, the
    // caller gets S_OK and a count of 100.
    return got == 0 ? S_FALSE : S_OK;
  }
  HRESULT STDMETHODCALLTYPE Write(const void*, ULONG, ULONG*) override { return STG_E_ACCESSDENIED; }
  HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER, DWORD, ULARGE_INTEGER*) override { return STG_E_INVALIDFUNCTION; }
  HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER) override { return STG_E_INVALIDFUNCTION; }
  HRESULT STDMETHODCALLTYPE CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override {
    return STG_E_INVALIDFUNCTION;
  }
  HRESULT STDMETHODCALLTYPE Commit(DWORD) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Revert() override { return STG_E_INVALIDFUNCTION; }
  HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
  HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
    return STG_E_INVALIDFUNCTION;
  }
  HRESULT STDMETHODCALLTYPE Stat(STATSTG* stat, DWORD) override {
    if (!stat) return STG_E_INVALIDPOINTER;
    *stat = STATSTG{};
    stat->type = STGTY_STREAM;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Clone(IStream**) override { return STG_E_INVALIDFUNCTION; }

 private:
  std::shared_ptr<net::BytePipe> pipe_;
};

// Takes ownership of a string allocated by COM: it is copied out narrowed, then freed, so the
// pointer is dead afterwards. Null gives an empty string.
std::string take(LPWSTR text) {
  if (!text) return {};
  std::string out = platform::narrow(text);
  CoTaskMemFree(text);
  return out;
}

// A held deferral_ doubles as the mark that no head has been sent yet; head moves it into the
// posted work.
class WebView2StreamReply final : public StreamReply {
 public:
  WebView2StreamReply(ICoreWebView2Environment* environment, ICoreWebView2WebResourceRequestedEventArgs* args,
                      ComPtr<ICoreWebView2Deferral> deferral, std::function<void(std::function<void()>)> post)
      : environment_(environment), args_(args), deferral_(std::move(deferral)), post_(std::move(post)) {}

  // A reply dropped before its head still answers, with a 500, so the request is not left hanging
  // on its deferral. The last end also runs after a normal finish, so the pipe must let the first
  // end stand.
  ~WebView2StreamReply() override {
    if (deferral_) {
      head(500, {{"Content-Type", "text/plain; charset=utf-8"}});
      write("no answer");
      end(std::nullopt);
    }
    end(std::string("the answer was not finished"));
  }

  void head(int status, HeaderFields headers) override {
    if (!deferral_) return;
    // The work owns its own references and shares the pipe, since this reply may be gone by the
    // time it runs.
    post_([environment = environment_, args = args_, deferral = std::move(deferral_), pipe = pipe_, status,
           headers = std::move(headers)] {
      ComPtr<IStream> body = pipe_stream(pipe);
      ComPtr<ICoreWebView2WebResourceResponse> response;
      const HRESULT made =
          environment->CreateWebResourceResponse(body.Get(), status, platform::widen(reason_phrase(status)).c_str(),
                                                 platform::widen(header_block(headers)).c_str(), &response);
      if (SUCCEEDED(made)) args->put_Response(response.Get());
      // Completed even when no response could be made, as WebView2 holds the request until then;
      // put_Response has to come first.
      deferral->Complete();
    });
  }

  bool write(std::string_view chunk) override { return pipe_->write(chunk); }
  void end(std::optional<std::string> failure) override { pipe_->end(std::move(failure)); }

 private:
  ComPtr<ICoreWebView2Environment> environment_;
  ComPtr<ICoreWebView2WebResourceRequestedEventArgs> args_;
  ComPtr<ICoreWebView2Deferral> deferral_;
  std::function<void(std::function<void()>)> post_;
  std::shared_ptr<net::BytePipe> pipe_ = std::make_shared<net::BytePipe>();
};

}  // namespace

ComPtr<IStream> pipe_stream(std::shared_ptr<net::BytePipe> pipe) {
  return adopt<IStream>(new PipeStream(std::move(pipe)));
}

ComPtr<IStream> memory_stream(std::string_view bytes) {
  return adopt(SHCreateMemStream(reinterpret_cast<const BYTE*>(bytes.data()), static_cast<UINT>(bytes.size())));
}

std::function<std::optional<std::size_t>(char*, std::size_t)> stream_reader(ComPtr<IStream> content) {
  if (!content) return {};
  return [content](char* buffer, std::size_t size) -> std::optional<std::size_t> {
    ULONG read = 0;
    // The cap keeps the cast to ULONG from wrapping: a size of 4 GiB would become 0 and the empty
    // read would look like the end of the body. With it, 1 GiB is asked for and the caller reads
    // on.
    const HRESULT result = content->Read(buffer, static_cast<ULONG>(std::min<std::size_t>(size, 1u << 30)), &read);
    if (FAILED(result)) return std::nullopt;
    return static_cast<std::size_t>(read);
  };
}

void start_stream_request(ICoreWebView2Environment* environment, ICoreWebView2WebResourceRequestedEventArgs* args,
                          std::string path, const std::function<void(StreamCall, std::shared_ptr<StreamReply>)>& serve,
                          std::function<void(std::function<void()>)> post) {
  ComPtr<ICoreWebView2WebResourceRequest> request;
  ComPtr<ICoreWebView2Deferral> deferral;
  // Must run inside the event handler, before it returns, for the deferral to count. The request
  // is fetched first, so a failure there leaves no deferral open.
  if (FAILED(args->get_Request(&request)) || FAILED(args->GetDeferral(&deferral))) return;
  StreamCall call;
  call.path = std::move(path);
  LPWSTR method = nullptr;
  if (SUCCEEDED(request->get_Method(&method))) call.method = take(method);
  ComPtr<ICoreWebView2HttpRequestHeaders> headers;
  ComPtr<ICoreWebView2HttpHeadersCollectionIterator> iterator;
  if (SUCCEEDED(request->get_Headers(&headers)) && SUCCEEDED(headers->GetIterator(&iterator))) {
    BOOL has = FALSE;
    // Checked before the first read, so an empty collection adds nothing. A header that cannot be
    // read is skipped, and repeated names stay separate entries in their order.
    while (SUCCEEDED(iterator->get_HasCurrentHeader(&has)) && has) {
      LPWSTR name = nullptr;
      LPWSTR value = nullptr;
      if (SUCCEEDED(iterator->GetCurrentHeader(&name, &value))) call.headers.emplace_back(take(name), take(value));
      BOOL more = FALSE;
      if (FAILED(iterator->MoveNext(&more)) || !more) break;
    }
  }
  ComPtr<IStream> content;
  if (SUCCEEDED(request->get_Content(&content))) call.body = stream_reader(content);
  // From here the reply owns the deferral: serve may keep it and answer later, and letting go of
  // the last reference unanswered sends the 500.
  serve(std::move(call),
        std::make_shared<WebView2StreamReply>(environment, args, std::move(deferral), std::move(post)));
}

}  // namespace pennark::shell::webview2
