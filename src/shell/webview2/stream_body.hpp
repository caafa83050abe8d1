#pragma once

// Streamed app-scheme requests on WebView2: the request's Content stream read
// on the serving thread, and the answer handed to WebView2 as an IStream fed
// from that thread through a bounded pipe. The request is held open with a
// deferral until the answer's head is known.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/pipe.hpp"
#include "shell/shell.hpp"
#include "shell/webview2/com.hpp"

namespace pennark::shell::webview2 {

// An IStream reading from `pipe`: Read blocks until bytes arrive, gives
// S_FALSE at the clean end and STG_E_READFAULT when the answer broke off. Its
// last release closes the reader's side.
ComPtr<IStream> pipe_stream(std::shared_ptr<net::BytePipe> pipe);

// A copy of `bytes` as an IStream that nothing else holds (null when there is
// no memory for it).
ComPtr<IStream> memory_stream(std::string_view bytes);

// A request body read from `content` (none when null): bytes, 0 at the end,
// nothing when the stream fails.
std::function<std::optional<std::size_t>(char*, std::size_t)> stream_reader(ComPtr<IStream> content);

// Serves one request under the stream prefix through `serve`, answering it
// on the UI thread through `post`.
void start_stream_request(ICoreWebView2Environment* environment, ICoreWebView2WebResourceRequestedEventArgs* args,
                          std::string path, const std::function<void(StreamCall, std::shared_ptr<StreamReply>)>& serve,
                          std::function<void(std::function<void()>)> post);

}  // namespace pennark::shell::webview2
