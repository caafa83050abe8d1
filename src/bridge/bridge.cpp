#include "bridge/bridge.hpp"

#include <algorithm>
#include <exception>

namespace pennark::bridge {
namespace {

const char* type_name(ArgType type) {
  switch (type) {
    case ArgType::Text:
      return "文本";
    case ArgType::Boolean:
      return "布尔值";
    case ArgType::Object:
      return "对象";
  }
  return "";
}

bool has_type(const Json& value, ArgType type) {
  switch (type) {
    case ArgType::Text:
      return value.is_string();
    case ArgType::Boolean:
      return value.is_boolean();
    case ArgType::Object:
      return value.is_object();
  }
  return false;
}

// A command never lets an exception escape into the event loop.
Result run_guarded(const Command& command, Json args) {
  try {
    return command.run(std::move(args));
  } catch (const std::exception& e) {
    return std::unexpected(std::string("命令出错：") + e.what());
  } catch (...) {
    return std::unexpected(std::string("命令出错"));
  }
}

}  // namespace

std::optional<std::string> check_args(const Command& command, const Json& args) {
  if (!args.is_null() && !args.is_object()) return "命令 " + command.name + " 的参数必须是对象";
  for (const auto& spec : command.args) {
    const auto found = args.is_object() ? args.find(spec.key) : args.end();
    const bool absent = !args.is_object() || found == args.end() || (!spec.required && found->is_null());
    if (absent) {
      if (spec.required) return "命令 " + command.name + " 缺少参数 \"" + spec.key + "\"";
      continue;
    }
    if (!has_type(*found, spec.type)) {
      return "命令 " + command.name + " 的参数 \"" + spec.key + "\" 应为" + type_name(spec.type);
    }
  }
  return std::nullopt;
}

void Dispatcher::dispatch(std::string_view name, Json args, Reply reply) const {
  const auto command = std::find_if(commands_.begin(), commands_.end(),
                                    [&](const Command& c) { return c.name == name; });
  if (command == commands_.end()) {
    reply(std::unexpected("未知命令：" + std::string(name)));
    return;
  }
  if (auto refusal = check_args(*command, args)) {
    reply(std::unexpected(*refusal));
    return;
  }
  // Moved along, never copied: an upload's arguments hold its whole body.
  Json normalised = args.is_object() ? std::move(args) : Json::object();
  if (command->runs == Runs::Synchronously) {
    reply(run_guarded(*command, std::move(normalised)));
    return;
  }
  const Command* target = &*command;
  auto work = [target, args = std::move(normalised)]() mutable { return run_guarded(*target, std::move(args)); };
  if (command->runs != Runs::AsNasTask) {
    executor_.run_task(std::move(work), std::move(reply));
    return;
  }
  nas_->submit([this, work = std::move(work), reply = std::move(reply)](Lane::Place place) mutable {
    executor_.run_task(std::move(work), [reply = std::move(reply), place = std::move(place)](Result result) mutable {
      place.reset();
      reply(std::move(result));
    });
  });
}

}  // namespace pennark::bridge
