#pragma once

// One running program per library. The first start claims the library and
// listens; a later start hands its files (and its startup token, which lets
// the running window take the focus) to it and ends, instead of a second host
// opening the same database.
//
// Linux: a lock file and a Unix socket in a private folder of the runtime
// directory (XDG_RUNTIME_DIR, else a 0700 folder of the user's in /tmp),
// named after the library folder. Windows: a named mutex and a named pipe
// of this user's session.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace pennark::platform {

// What a later start hands over.
struct Handover {
  std::vector<std::string> files;
  // DESKTOP_STARTUP_ID on Linux; empty when there is none.
  std::string startup_id;
};

// Held by the first start for the life of the program; while it lives, later
// starts reach `arrived` (called on a thread of its own).
class InstanceListener {
 public:
  virtual ~InstanceListener() = default;
};

using HandoverHandler = std::function<void(Handover)>;

// The outcome of a start's claim. This start is the first: `listener` is set
// and later starts reach `arrived` — or, when the rendezvous could not be
// made, no listener and `alone` says why (the program then runs on its own).
// The running program took `mine`: `handed_off`, and this start should end.
// An error when the running program could not be reached.
struct Claim {
  std::unique_ptr<InstanceListener> listener;
  bool handed_off = false;
  std::string alone;
};

// `library` names the library folder the claim is for; `rendezvous` overrides
// the folder the lock and the channel live in (tests).
std::expected<Claim, std::string> claim_instance(const std::filesystem::path& library, const Handover& mine,
                                                 HandoverHandler arrived, const std::filesystem::path& rendezvous = {});

// The rendezvous name of a library folder: the same folder always gives the
// same name, two folders never the same one.
std::string instance_key(const std::filesystem::path& library);

}  // namespace pennark::platform
