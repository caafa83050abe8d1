#pragma once

#include <vector>

#include "bridge/bridge.hpp"

namespace pennark::bridge {

// The host's command table: the seven named commands of the page layer and
// the two that protect the NAS password at rest.
std::vector<Command> host_commands();

}  // namespace pennark::bridge
