/*
 * Runs a named command for the bridge and hands its result to the reply. Dispatcher::dispatch
 * finds the command, has check_args compare the arguments with its declared specs, and then runs
 * it in place, as an executor task, or as a task that first waits for a place in the NAS lane.
 * Unknown names and refused arguments are answered at once, without running anything.
 */
#include "bridge/bridge.hpp"

#include <algorithm>
#include <exception>

#include "dav/codec.hpp"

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

namespace {

// Returns the first refusal, or nothing when all specs are met. Nested objects recurse with a
// longer prefix, so a bad url inside req is reported as "req.url". Keys without a spec are
// ignored.
std::optional<std::string> check_fields(const std::string& command, const std::vector<ArgSpec>& specs,
                                        const Json& object, const std::string& prefix) {
  for (const auto& spec : specs) {
    const std::string name = prefix + spec.key;
    const auto found = object.is_object() ? object.find(spec.key) : object.end();
    // The object test comes first so that found is not dereferenced for null arguments. A null in
    // a required field is not absent: it goes on to the type check and is refused there.
    const bool absent =
        !object.is_object() || found == object.end() || (!spec.required && spec.null_is_absent && found->is_null());
    if (absent) {
      if (spec.required) return "命令 " + command + " 缺少参数 \"" + name + "\"";
      continue;
    }
    if (!has_type(*found, spec.type)) return "命令 " + command + " 的参数 \"" + name + "\" 应为" + type_name(spec.type);
    if (spec.type == ArgType::Text && !dav::is_valid_utf8(found->get_ref<const std::string&>())) {
      return "命令 " + command + " 的参数 \"" + name + "\" 不是有效的 UTF-8 文本";
    }
    if (spec.type == ArgType::Object) {
      if (auto refusal = check_fields(command, spec.fields, *found, name + ".")) return refusal;
    }
  }
  return std::nullopt;
}

}  // namespace

// Null stands for no arguments at all, so it passes unless the command has a required one.
std::optional<std::string> check_args(const Command& command, const Json& args) {
  if (!args.is_null() && !args.is_object()) return "命令 " + command.name + " 的参数必须是对象";
  return check_fields(command.name, command.args, args, "");
}

void Dispatcher::dispatch(std::string_view name, Json args, Reply reply) const {
  const auto command =
      std::find_if(commands_.begin(), commands_.end(), [&](const Command& c) { return c.name == name; });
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
  // The task keeps a pointer into commands_, so the dispatcher must outlive its tasks and the list
  // must not change meanwhile.
  const Command* target = &*command;
  // The arguments are moved out when the work runs, so it can be run only once.
  auto work = [target, args = std::move(normalised)]() mutable { return run_guarded(*target, std::move(args)); };
  if (command->runs != Runs::AsNasTask) {
    executor_.run_task(std::move(work), std::move(reply));
    return;
  }
  nas_->submit([this, work = std::move(work), reply = std::move(reply)](Lane::Place place) mutable {
    // The place travels with the completion callback, so it is held while the task runs. It is
    // dropped before the reply is called, so the reply does not run with the place still taken.
    executor_.run_task(std::move(work), [reply = std::move(reply), place = std::move(place)](Result result) mutable {
      place.reset();
      reply(std::move(result));
    });
  });
}

}  // namespace pennark::bridge
