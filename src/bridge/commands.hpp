#pragma once

#include <vector>

#include "bridge/bridge.hpp"
#include "bridge/external.hpp"

namespace pennark::bridge {

// The host's command table: the seven named commands of the page layer, the
// two that protect the NAS password at rest, the one that opens a link in the
// system's browser through `open_url` (none: such links are refused), and the
// one that hands the page the files opened from outside.
std::vector<Command> host_commands(UrlOpener open_url = {});

}  // namespace pennark::bridge
