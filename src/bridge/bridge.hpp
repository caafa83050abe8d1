#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/lane.hpp"

namespace pennark::bridge {

using Json = nlohmann::ordered_json;
using Result = std::expected<Json, std::string>;
using Reply = std::function<void(Result)>;

enum class ArgType { Text, Boolean, Object };
// AsNasTask: a task that waits on the NAS; no more than kNasTasks of them
// run at once, the others wait their turn in order (see Lane).
enum class Runs { Synchronously, AsTask, AsNasTask };
inline constexpr std::size_t kNasTasks = 16;

// One argument: its key, type and whether it must be there. Texts must be
// valid UTF-8. An Object's own keys are described by `fields`, checked the
// same way and named "outer.inner" in refusals.
struct ArgSpec {
  ArgSpec(std::string key, ArgType type, bool required = true, bool null_is_absent = true,
          std::vector<ArgSpec> fields = {})
      : key(std::move(key)),
        type(type),
        required(required),
        null_is_absent(null_is_absent),
        fields(std::move(fields)) {}

  std::string key;
  ArgType type;
  bool required;
  // An optional key given as null counts as absent; without this, null is of the wrong type.
  bool null_is_absent;
  std::vector<ArgSpec> fields;
};

struct Command {
  std::string name;
  Runs runs;
  std::vector<ArgSpec> args;
  // Takes the checked arguments (an object), to move from.
  std::function<Result(Json args)> run;
};

// Runs a task off the UI thread and hands its result back on the UI thread.
class Executor {
 public:
  virtual ~Executor() = default;
  virtual void run_task(std::function<Result()> work, Reply done) = 0;
};

// The bridge's own refusal of a call whose arguments do not fit the command,
// or nothing when they do. Optional keys may be missing or null.
std::optional<std::string> check_args(const Command& command, const Json& args);

class Dispatcher {
 public:
  Dispatcher(std::vector<Command> commands, Executor& executor)
      : commands_(std::move(commands)), executor_(executor), nas_(std::make_unique<Lane>(kNasTasks)) {}

  // Answers every call exactly once: synchronous commands before returning,
  // tasks when they finish.
  void dispatch(std::string_view name, Json args, Reply reply) const;

  const std::vector<Command>& commands() const { return commands_; }

 private:
  std::vector<Command> commands_;
  Executor& executor_;
  std::unique_ptr<Lane> nas_;
};

}  // namespace pennark::bridge
