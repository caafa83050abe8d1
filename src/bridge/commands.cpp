#include "bridge/commands.hpp"

namespace pennark::bridge {
namespace {

// Commands whose subsystem has not landed yet answer with this refusal.
std::function<Result(const Json&)> not_available(std::string name) {
  return [name](const Json&) -> Result { return std::unexpected(name + " 暂不可用：这一版还没有这项功能"); };
}

}  // namespace

std::vector<Command> host_commands() {
  return {
      {"dav_fetch", Runs::AsTask, {{"req", ArgType::Object}}, not_available("dav_fetch")},
      {"dav_ping",
       Runs::AsTask,
       {{"url", ArgType::Text}, {"user", ArgType::Text}, {"password", ArgType::Text}, {"insecure", ArgType::Boolean}},
       not_available("dav_ping")},
      {"update_state", Runs::Synchronously, {}, not_available("update_state")},
      {"update_check", Runs::AsTask, {{"url", ArgType::Text, false}}, not_available("update_check")},
      {"update_apply_web", Runs::AsTask, {{"url", ArgType::Text, false}}, not_available("update_apply_web")},
      {"update_install_shell",
       Runs::AsTask,
       {{"url", ArgType::Text}, {"sha256", ArgType::Text}},
       not_available("update_install_shell")},
      {"update_reset", Runs::Synchronously, {}, not_available("update_reset")},
  };
}

}  // namespace pennark::bridge
