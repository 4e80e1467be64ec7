#pragma once
// The credential of a network remote for the engine's own git step where a run's walls count.
// The user's credential store and keyring stay outside: the engine asks the user's own helper
// itself and answers the one git command it starts (every ask of it: git's own and those of the
// user's hooks, git-lfs's), over a socket pair that command inherits as descriptor 3, and only
// for the protocols and hosts the engine resolved for the remote's addresses.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/process/process.hpp"
#include "engine/src/core/git_place.hpp"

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
// username and password for the first target whose protocol and host the request names, else
// nothing.
std::string credential_answer(std::string_view request, const std::vector<CredentialTarget>& targets,
                              const CredentialFill& fill);

// `git credential fill` of `git_program` for the target's address, outside every wall, with the
// user's global configuration only (no repository's, no system's) and no prompt. With
// `git_dir` (the recorded checkout's own git folder) the user's conditional includes see that
// repository (`gitdir:`, `onbranch:`, and `hasconfig:` its remotes' addresses), while its
// configuration stays out.
std::string user_credential(const std::string& git_program, const CredentialTarget& target,
                            const std::optional<std::string>& git_dir = std::nullopt,
                            const std::vector<std::string>& remote_urls = {});

// Makes `command` (the engine's git, its leading options given) ask the engine for its
// credential and nothing else: its helper list emptied, then the helper that relays `get` over
// descriptor 3 (store and erase stay with git), and the descriptor served, every ask, until the
// command is dropped.
void hand_over_credential(process::Command& command, std::vector<CredentialTarget> targets, CredentialFill fill);

// What `place` says of the credential, given to `command`: nothing, git's helper list emptied,
// or handed over for `targets` (emptied where there is none).
void give_credential(process::Command& command, const core::GitPlace& place, std::vector<CredentialTarget> targets,
                     CredentialFill fill);

}  // namespace pellakin::coding_git
