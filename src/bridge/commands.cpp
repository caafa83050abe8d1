#include "bridge/commands.hpp"

#include "bridge/opened_files.hpp"
#include "dav/dav.hpp"
#include "platform/secret.hpp"
#include "updater/updater.hpp"

namespace pennark::bridge {
namespace {

// A text in, a text out: the shape of the secret commands.
std::function<Result(const Json&)> secret_command(std::expected<std::string, std::string> (*operation)(std::string_view)) {
  return [operation](const Json& args) -> Result {
    auto result = operation(args.at("text").get_ref<const std::string&>());
    if (!result) return std::unexpected(result.error());
    return Json(*result);
  };
}

}  // namespace

std::vector<Command> host_commands(UrlOpener open_url) {
  return {
      {"dav_fetch",
       Runs::AsNasTask,
       {{"req", ArgType::Object}},
       [](Json args) { return dav::dav_fetch_command(dav::process_dav_clients(), std::move(args)); }},
      {"dav_ping",
       Runs::AsNasTask,
       {{"url", ArgType::Text}, {"user", ArgType::Text}, {"password", ArgType::Text}, {"insecure", ArgType::Boolean}},
       [](const Json& args) { return dav::dav_ping_command(dav::process_dav_clients(), args); }},
      {"update_state", Runs::Synchronously, {}, [](const Json&) { return updater::process_updater().update_state(); }},
      {"update_check",
       Runs::AsTask,
       {{"url", ArgType::Text, false}},
       [](const Json& args) { return updater::process_updater().update_check(args); }},
      {"update_apply_web",
       Runs::AsTask,
       {{"url", ArgType::Text, false}},
       [](const Json& args) { return updater::process_updater().update_apply_web(args); }},
      {"update_install_shell",
       Runs::AsTask,
       {{"url", ArgType::Text}, {"sha256", ArgType::Text}},
       [](const Json& args) { return updater::process_updater().update_install_shell(args); }},
      {"update_reset", Runs::Synchronously, {}, [](const Json&) { return updater::process_updater().update_reset(); }},
      {"secret_protect", Runs::AsTask, {{"text", ArgType::Text}}, secret_command(&platform::protect_secret)},
      {"secret_unprotect", Runs::AsTask, {{"text", ArgType::Text}}, secret_command(&platform::unprotect_secret)},
      open_external_command(std::move(open_url)),
      {"take_opened_files", Runs::Synchronously, {}, [](const Json&) -> Result { return process_opened_files().take(); }},
  };
}

}  // namespace pennark::bridge
