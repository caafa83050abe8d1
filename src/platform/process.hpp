#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pennark::platform {

// Starts a program with these arguments as a process of its own, without
// waiting for it and without keeping any handle to it. Nothing, or the
// system's reason it could not start.
std::optional<std::string> start_detached(const std::filesystem::path& program, const std::vector<std::string>& args);

// Ends this process at once with the code.
[[noreturn]] void exit_process(int code);

}  // namespace pennark::platform
