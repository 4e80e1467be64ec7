#pragma once
// A Push's remote as a hook in the walls reads it. A `pre-push` hook that runs `git fetch origin`
// or `git ls-remote origin` (a "pull first" guard) would reach the remote with nothing of the
// user's: no key, no agent, no password. So the engine fetches the remote first, as the app's
// Fetch does (its own step, the user's transport), and serves what it now knows of the remote's
// branches from a bare folder of its own that borrows the repository's objects, in the folder
// every run shares; the hook's git is pointed there for that remote's addresses, so it reads
// what the remote holds without talking to it, and a push of the hook's lands in that folder,
// which goes with the press.
#include <optional>
#include <string_view>
#include <utility>
#include <string>
#include <vector>

#include "base/rt/runtime.hpp"
#include "engine/src/coding_git/hook_steps.hpp"

namespace pellakin::coding_git {

// The served copy of one remote for a press's hooks: the folder, removed with this, and the
// environment that points a hook's git there.
struct HookRemote {
  std::string folder;
  HookEnv env;

  explicit HookRemote(std::string made) : folder(std::move(made)) {}
  HookRemote(HookRemote&& other) noexcept : folder(std::exchange(other.folder, {})), env(std::move(other.env)) {}
  HookRemote& operator=(HookRemote&& other) noexcept {
    std::swap(folder, other.folder);
    std::swap(env, other.env);
    return *this;
  }
  ~HookRemote();
};

// The git settings that send every one of `addresses` (as written in the configuration, and as
// git resolves them) to `served` instead.
HookEnv served_remote_env(const std::string& served, const std::vector<std::string>& addresses);

// The served folder's files for a remote whose branches the repository knows as `tracking`
// (for-each-ref's "<id> refs/remotes/<remote>/<branch>" lines) and whose default branch is
// `head` (empty: unknown): its packed-refs and its HEAD.
std::pair<std::string, std::string> served_refs(std::string_view tracking, const std::string& remote,
                                                const std::string& head);

// The remote `remote` of the repository at `folder` fetched and served for its hooks (its fetch
// address `address`); none when there is nowhere to keep it or the remote could not be fetched,
// and the hook then meets the remote as it would.
rt::Task<std::optional<HookRemote>> serve_remote_to_hooks(std::string folder, std::vector<std::string> leading,
                                                          std::string remote, std::string address);

}  // namespace pellakin::coding_git
