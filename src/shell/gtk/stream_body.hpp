#pragma once

// Streamed app-scheme requests on WebKitGTK: the request body read from
// WebKit's stream on the serving thread, the answer handed to WebKit as a
// GInputStream fed from that thread, with a bounded buffer between them.

#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/pipe.hpp"
#include "shell/shell.hpp"

namespace pennark::shell::gtk {

using net::BytePipe;

// A GInputStream reading from `pipe`; it closes the reader's side when it goes.
GInputStream* pipe_input_stream_new(std::shared_ptr<BytePipe> pipe);

// Serves one request under the stream prefix: the call goes to `serve` (which
// runs it elsewhere) with a reply that finishes `request` on the UI thread
// through `post`.
void start_stream_request(WebKitURISchemeRequest* request,
                          const std::function<void(StreamCall, std::shared_ptr<StreamReply>)>& serve,
                          std::function<void(std::function<void()>)> post);

}  // namespace pennark::shell::gtk
