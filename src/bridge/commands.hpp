#pragma once

#include <vector>

#include "bridge/bridge.hpp"

namespace pennark::bridge {

// The host's command table: the seven named commands of the page layer, the
// two that protect the NAS password at rest, and the one that hands the page
// the files opened from outside.
std::vector<Command> host_commands();

}  // namespace pennark::bridge
