#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace pennark::platform {

// Starts `program` with `args` as a process of its own and returns at once:
// it is not waited for, and no handle to it is kept, so it outlives this
// process. Fails with the system's text when it cannot be started.
std::expected<void, std::string> start_process(const std::filesystem::path& program,
                                               const std::vector<std::string>& args);

// Ends this process at once with the code.
[[noreturn]] void exit_process(int code);

}  // namespace pennark::platform
