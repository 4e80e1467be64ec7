#pragma once
// The engine's gits that talk to a remote: where a run may write the folder, the user's credential
// handed to the one command that needs it, a local remote reached as the user's or the run's, and
// the sentences of a refused or failed transfer.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/process/command_output.hpp"
#include "base/process/process.hpp"
#include "base/rt/runtime.hpp"

namespace pellakin::coding_git {

// For a command that talks to the remote at `address` (as `remote_address` answers it), where a
// sandboxed run may write the folder: the engine's own step (the place `transport`), with the
// user's ssh agent, the credential the engine asks the user's own helper for over http(s)
// (credential_handover, for that address's host only), and a local remote of the user's (where
// no run may write) writable; a local remote a run may write is the run's, and the command is
// then a step of the run's (`run_transport`). Elsewhere as the user's own git would.
process::Command git_transport_command(const std::string& folder, const std::vector<std::string>& leading, bool hooks,
                                       const std::string& address);
// The same for a command that may use several addresses of the remote (its push addresses):
// every one of them the user's, each host's credential handed over.
process::Command git_transport_command(const std::string& folder, const std::vector<std::string>& leading, bool hooks,
                                       const std::vector<std::string>& addresses);
// Whether git takes `address` as a folder of this machine (a path or a file:// address).
bool local_git_address(std::string_view address);
// The folder `address` names when it is one of this machine's in the engine's home (which a
// walled run writes, outside its folders, only in the agent's own layer of it).
std::optional<std::string> home_repository_path(std::string_view address);
// The address git uses for `remote` (its push address when `push`), after every rewrite; asked
// inside the walls where they apply, so a rewrite of the user's that only the engine sees does
// not count. Nothing when git cannot say.
rt::Task<std::optional<std::string>> remote_address(std::string folder, std::vector<std::string> leading,
                                                    std::string remote, bool push);
// Every address git uses for `remote` (its push addresses when `push`), after every rewrite.
rt::Task<std::vector<std::string>> remote_addresses(std::string folder, std::vector<std::string> leading,
                                                   std::string remote, bool push);
// The sentence for a failed run of git_transport_command: a local remote the walls hide, or one
// that the walls of a run's step (the Push of a repository made after the folder was chosen) may
// not write, is named.
std::string transport_error(const process::CommandOutput& output, const std::string& folder, const std::string& remote,
                            const std::string& address);
// Why a Push of the repository in `folder` to `addresses` of `remote` must not start: it was made
// after the folder was chosen, so its Push is a step of the runs', and a local remote in the home
// outside every sandboxed agent's folders would be written only in the agent's layer of the home.
// Nothing when it may.
std::optional<std::string> push_into_the_home_layer(const std::string& folder, const std::string& remote,
                                                    const std::vector<std::string>& addresses);

}  // namespace pellakin::coding_git
