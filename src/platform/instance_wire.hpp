#pragma once

// The one message a later start sends the running program, and its answer.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/instance.hpp"

namespace pennark::platform::wire {

// A message is one JSON text; nothing longer is read.
inline constexpr std::size_t kMaxMessage = 1 << 20;
inline constexpr std::string_view kTaken = "ok\n";
// How long a later start keeps trying to reach the running program, which
// may be between taking its claim and listening.
inline constexpr auto kReachFor = std::chrono::seconds(10);
inline constexpr auto kRetryEvery = std::chrono::milliseconds(50);

std::string encode(const Handover& handover);
std::optional<Handover> decode(std::string_view text);

}  // namespace pennark::platform::wire
