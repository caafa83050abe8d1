#pragma once

#include <vector>

#include "bridge/bridge.hpp"
#include "bridge/external.hpp"
#include "dav/dav.hpp"

namespace pennark::bridge {

// The host's command table: the seven named commands of the page layer, the
// two that protect the NAS password at rest, the one that opens a link in the
// system's browser through `open_url` (none: such links are refused), and the
// one that hands the page the files opened from outside.
std::vector<Command> host_commands(UrlOpener open_url = {});

// The WebDAV commands on the given clients (the host's, or a test's own).
// Their arguments are checked by the table entry, so the adapters only read them.
Command dav_fetch_entry(dav::DavClients& clients);
Command dav_ping_entry(dav::DavClients& clients);

// A checked "req" object as the request it describes.
dav::DavRequest parse_request(Json req);
// Keys in the order status, ok, text, b64, length.
Json to_json(const dav::DavResponse& response);

}  // namespace pennark::bridge
