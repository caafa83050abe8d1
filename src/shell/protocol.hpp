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
// levels. The text's strings are moved, not copied, into the result.
Message parse_message(std::string_view text);

// The script that answers call `id` of page `page`.
std::string reply_script(std::string_view page, std::uint64_t id, const std::expected<Json, std::string>& result);
// The script that delivers an event to the page's listeners.
std::string event_script(std::string_view name, const Json& payload);
// The script that lets the page settle its writes and then says so.
std::string close_script();

}  // namespace pennark::shell::protocol
