/*
 * Builds the table that ties each command name to its argument list, its way of running and the
 * function that does the work. The two dav entries share the process-wide clients, the update
 * entries hold a fixed refusal, and the secret entries wrap a platform function passed in as a
 * pointer.
 */
#include "bridge/commands.hpp"

#include "dav/dav.hpp"
#include "platform/secret.hpp"

namespace pennark::bridge {
namespace {

// Commands whose subsystem has not landed yet answer with this refusal.
std::function<Result(const Json&)> not_available(std::string name) {
  return [name](const Json&) -> Result { return std::unexpected(name + " 暂不可用：这一版还没有这项功能"); };
}

// A text in, a text out: the shape of the secret commands.
std::function<Result(const Json&)> secret_command(std::expected<std::string, std::string> (*operation)(std::string_view)) {
  // Relies on the declared argument list: at() throws when "text" is missing, and get_ref() throws
  // when it is not a string.
  return [operation](const Json& args) -> Result {
    auto result = operation(args.at("text").get_ref<const std::string&>());
    if (!result) return std::unexpected(result.error());
    return Json(*result);
  };
}

}  // namespace

// A trailing false marks an argument that may be left out; the others are required. dav_fetch
// takes its arguments by value so that a large body can be moved on instead of copied.
std::vector<Command> host_commands() {
  return {
      {"dav_fetch",
       Runs::AsTask,
       {{"req", ArgType::Object}},
       [](Json args) { return dav::dav_fetch_command(dav::process_dav_clients(), std::move(args)); }},
      {"dav_ping",
       Runs::AsTask,
       {{"url", ArgType::Text}, {"user", ArgType::Text}, {"password", ArgType::Text}, {"insecure", ArgType::Boolean}},
       [](const Json& args) { return dav::dav_ping_command(dav::process_dav_clients(), args); }},
      {"update_state", Runs::Synchronously, {}, not_available("update_state")},
      {"update_check", Runs::AsTask, {{"url", ArgType::Text, false}}, not_available("update_check")},
      {"update_apply_web", Runs::AsTask, {{"url", ArgType::Text, false}}, not_available("update_apply_web")},
      {"update_install_shell",
       Runs::AsTask,
       {{"url", ArgType::Text}, {"sha256", ArgType::Text}},
       not_available("update_install_shell")},
      {"update_reset", Runs::Synchronously, {}, not_available("update_reset")},
      {"secret_protect", Runs::AsTask, {{"text", ArgType::Text}}, secret_command(&platform::protect_secret)},
      {"secret_unprotect", Runs::AsTask, {{"text", ArgType::Text}}, secret_command(&platform::unprotect_secret)},
  };
}

}  // namespace pennark::bridge
