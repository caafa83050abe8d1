#pragma once

// The byte path: file contents between the page and the NAS without copies.
// The page POSTs to a reserved path of its own origin; the WebDAV method,
// target URL, credentials and options travel in headers (each value
// percent-encoded UTF-8), the file as the request body. The body is streamed
// into the HTTPS client and the NAS's answer streamed back as the response:
// its status, Content-Type and length, then its body.
//
//   Pennark-Method     WebDAV method (required)
//   Pennark-Url        absolute URL of the resource (required)
//   Pennark-User, Pennark-Password, Pennark-Insecure ("1" or "0")
//   Pennark-Content-Type, Pennark-Depth
//   Pennark-Length     the body's length in bytes; chunked without
//   Pennark-Transfer   the page's name for this transfer (see failures)
//   Pennark-Body       "parts": the body arrives in pieces, each POSTed in
//                      order to kPartPath + the transfer's name (WebKitGTK
//                      cannot hand a Blob body to the host, but can hand an
//                      ArrayBuffer, so the page reads the file a slice at a
//                      time); each piece is answered once it is on its way.
//
// The same rules as dav_fetch hold: method token, URL, header values, the
// insecure flag, the clients of dav_clients and dav_error_text's messages.
// A request that fails before the NAS answers is answered with status 502,
// "Pennark-Failure: 1" and the message as a UTF-8 text. A body that breaks
// after the head ends the response in an error; its message can be read once
// from kFailurePath + the transfer's name.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dav/dav.hpp"

namespace pennark::dav {

inline constexpr std::string_view kBytePath = "/_host/dav";
inline constexpr std::string_view kFailurePath = "/_host/dav/failure/";
inline constexpr std::string_view kPartPath = "/_host/dav/part/";

using Fields = std::vector<std::pair<std::string, std::string>>;

// One request of the page to the byte path.
struct ByteCall {
  std::string method;
  std::string path;
  Fields fields;
  // Reads the request body, blocking: bytes written, 0 at its end, nothing
  // when it cannot be read. Empty when there is no body.
  std::function<std::optional<std::size_t>(char* buffer, std::size_t size)> body;
};

// The answer, from the thread that serves the call.
class ByteReply {
 public:
  virtual ~ByteReply() = default;
  // Once, before any of the body.
  virtual void head(int status, Fields fields) = 0;
  // Blocks while the page is behind; false once the page no longer reads.
  virtual bool write(std::string_view chunk) = 0;
  // The body is complete, or cut off with this message.
  virtual void end(std::optional<std::string> failure) = 0;
};

struct ByteLimits {
  // The largest upload taken.
  std::uint64_t max_upload = net::kDefaultMaxBody;
  // How long an upload in pieces waits for its next piece, and a piece for
  // room, before the transfer fails.
  std::chrono::milliseconds part_wait{60'000};
};

// Serves one call to the byte path, blocking until the exchange ends. Only
// requests whose Origin is `app_origin` ("pennark://localhost") are served.
void serve_bytes(DavClients& clients, std::string_view app_origin, ByteCall call, ByteReply& reply,
                 ByteLimits limits = {});

}  // namespace pennark::dav
