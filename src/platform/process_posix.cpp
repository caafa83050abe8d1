#include "platform/process.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <system_error>

#include "platform/text.hpp"

extern char** environ;

namespace pennark::platform {

std::expected<void, std::string> start_process(const std::filesystem::path& program,
                                               const std::vector<std::string>& args) {
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> pointers;
  for (auto& arg : argv) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A session of its own, so the child is not ended with this process's group.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  const int failed = posix_spawn(&pid, argv[0].c_str(), nullptr, &attributes, pointers.data(), environ);
  posix_spawnattr_destroy(&attributes);
  if (failed) return std::unexpected(error_text(std::error_code(failed, std::generic_category())));
  return {};
}

}  // namespace pennark::platform
