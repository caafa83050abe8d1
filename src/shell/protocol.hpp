#pragma once

// The host bridge's wire format, shared by every backend: the page script
// and the texts that go each way (see shell.hpp).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace pennark::shell::protocol {

using Json = nlohmann::ordered_json;

// Deepest nesting of arrays and objects a page message may have, the
// message's own object included; real calls use four or five.
inline constexpr std::size_t kMaxDepth = 64;

inline constexpr const char* kBridgeGlobal = "__PENNARK_HOST__";

// The script injected at document start; `post_function` is the backend's
// page-side function that sends one text to the host.
std::string page_script(std::string_view post_function);

struct Call {
  std::string page;
  std::uint64_t id = 0;
  std::string cmd;
  Json args;  // an empty object when the page sent none
};

// The page has stored what it shows; the window may close.
struct ReadyToClose {};

// A message the host cannot act on. With a page and id it can still be
// answered with `error`.
struct Refused {
  std::optional<std::string> page;
  std::optional<std::uint64_t> id;
  std::string error;
};

using Message = std::variant<Call, ReadyToClose, Refused>;

// Reads one page message: strict JSON, no duplicate keys, at most kMaxDepth
// levels. Each string is decoded once, straight into its place in the result.
Message parse_message(std::string_view text);

// A text longer than kPieceSize goes in pieces: "<" before the first, "+"
// before each further one but the last, "=" before the last (a whole message
// is JSON and starts with "{"). The page sends the pieces of one message one
// after another.
inline constexpr std::size_t kPieceSize = std::size_t{1} << 20;  // UTF-16 units

// The longest message the host takes, its pieces joined (UTF-8 bytes). A
// longer one is not gathered: only its head is kept, to answer the call.
inline constexpr std::size_t kMaxMessage = std::size_t{256} << 20;
inline constexpr std::size_t kKeptHead = 4096;

// The refusal of a message past kMaxMessage, answered from its head.
Refused too_long(std::string_view head);

class Pieces {
 public:
  explicit Pieces(std::size_t max_message = kMaxMessage) : max_(max_message) {}
  // The whole message once `text` completes it (or is one); nothing while
  // pieces are still to come. A new message drops an unfinished one, and
  // pieces without their first are dropped. A message past the limit comes
  // back as its head only, with too_long() set.
  std::optional<std::string> take(std::string_view text);
  // Pieces were dropped by the last take().
  bool dropped() const { return dropped_; }
  // The last take() gave the head of a message past the limit.
  bool too_long() const { return too_long_; }
  void clear() {
    std::string().swap(gathered_);
    started_ = false;
    overflowed_ = false;
  }

 private:
  std::size_t max_;
  std::size_t total_ = 0;
  std::string gathered_;
  bool started_ = false;
  bool overflowed_ = false;
  bool dropped_ = false;
  bool too_long_ = false;
};

// What goes to the page for one reply or event: one script, or for a long
// text one script per piece of kReplyPieceSize bytes (marked as the page's
// own pieces are), so no single script meets the web view's size limits.
// They must run one after another, with no other reply between them.
using Scripts = std::vector<std::string>;
inline constexpr std::size_t kReplyPieceSize = std::size_t{16} << 20;  // UTF-8 bytes

// The scripts that answer call `id` of page `page`.
Scripts reply_script(std::string_view page, std::uint64_t id, const std::expected<Json, std::string>& result,
                     std::size_t piece_size = kReplyPieceSize);
// The scripts that deliver an event to the page's listeners.
Scripts event_script(std::string_view name, const Json& payload);
// The script that lets the page settle its writes and then says so.
std::string close_script();

}  // namespace pennark::shell::protocol
