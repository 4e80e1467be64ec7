#pragma once
// The credential of a network remote for a git that runs inside a run's walls. The user's
// credential store and keyring stay outside: the engine asks the user's own helper itself and
// answers only the one git command it starts, over a socket pair that command inherits as
// descriptor 3, and only for the protocol and host the engine resolved for the remote.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/process/process.hpp"

namespace pellakin::coding_git {

// Where a credential may go: an http or https address's protocol and host (with its port, as
// git's credential protocol names it), and the address itself.
struct CredentialTarget {
  std::string protocol;
  std::string host;
  std::string url;
};

// The target of an http or https address; nothing for any other (ssh, a folder).
std::optional<CredentialTarget> credential_target(std::string_view address);

// Asks the user's credential for a target: the attribute lines to hand over, empty for none.
using CredentialFill = std::function<std::string(const CredentialTarget&)>;

// The answer to one request from the helper inside (the attributes git gave it): `fill`'s
// username and password when the request names the target's protocol and host, else nothing.
std::string credential_answer(std::string_view request, const CredentialTarget& target, const CredentialFill& fill);

// `git credential fill` of `git_program` for the target's address, outside every wall, with the
// user's global configuration only (no repository's, no system's) and no prompt.
std::string user_credential(const std::string& git_program, const CredentialTarget& target);

// Makes `command` (a git inside the walls, its leading options given) ask the engine for its
// credential and nothing else: its helper list emptied, then the helper that relays `get` over
// descriptor 3 (store and erase never leave the walls), and the descriptor served, once, until
// the command is dropped.
void hand_over_credential(process::Command& command, const CredentialTarget& target, CredentialFill fill);

}  // namespace pellakin::coding_git
