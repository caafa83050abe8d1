// Page messages as the host reads them: the reader, the pieces and the
// argument checks of every command. What the reader accepts, a general JSON
// parser reads as the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "bridge/bridge.hpp"
#include "bridge/commands.hpp"
#include "dav/codec.hpp"
#include "shell/protocol.hpp"

namespace {

using namespace pennark;

// A "\uD800"-"\uDFFF" escape: the reader keeps it, a general parser refuses it.
bool has_surrogate_escape(std::string_view text) {
  for (std::size_t at = text.find("\\u"); at != std::string_view::npos; at = text.find("\\u", at + 1)) {
    if (at + 3 < text.size() && (text[at + 2] == 'd' || text[at + 2] == 'D') &&
        std::string_view("89abcdefABCDEF").find(text[at + 3]) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

void check_message(std::string_view text) {
  static const std::vector<bridge::Command> commands = bridge::host_commands();
  auto message = shell::protocol::parse_message(text);
  if (auto* call = std::get_if<shell::protocol::Call>(&message)) {
    for (const auto& command : commands) (void)bridge::check_args(command, call->args);
    // Bytes that are no UTF-8 are kept for the commands to refuse; a general
    // parser refuses them at once.
    if (!has_surrogate_escape(text) && dav::is_valid_utf8(text)) {
      const auto general = shell::protocol::Json::parse(text, nullptr, false);
      if (general.is_discarded()) std::abort();
      const auto args = general.find("args");
      if ((args == general.end() ? shell::protocol::Json::object() : *args) != call->args) std::abort();
    }
  }
  // Every reply can be written, whatever the message held.
  if (auto* refused = std::get_if<shell::protocol::Refused>(&message)) {
    (void)shell::protocol::reply_script(refused->page.value_or(""), refused->id.value_or(0),
                                        std::unexpected(refused->error));
  } else if (auto* call = std::get_if<shell::protocol::Call>(&message)) {
    // The reply's script holds one string literal whose text is the reply.
    const std::string script = shell::protocol::reply_script(call->page, call->id, call->args).front();
    const std::size_t open = script.find('(') + 1;
    const auto literal = shell::protocol::Json::parse(script.substr(open, script.rfind(')') - open), nullptr, false);
    if (!literal.is_string()) std::abort();
    const auto reply = shell::protocol::Json::parse(literal.get<std::string>(), nullptr, false);
    if (reply.is_discarded()) std::abort();
    if (dav::is_valid_utf8(text) && !has_surrogate_escape(text) && reply.at("value") != call->args) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_message(input);
  // The same bytes as a run of texts (split at NUL), through the pieces.
  shell::protocol::Pieces pieces;
  for (std::size_t start = 0; start <= input.size();) {
    const std::size_t end = std::min(input.find('\0', start), input.size());
    if (auto whole = pieces.take(input.substr(start, end - start))) check_message(*whole);
    start = end + 1;
  }
  return 0;
}
