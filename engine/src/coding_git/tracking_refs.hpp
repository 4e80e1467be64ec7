#pragma once
// The remote-tracking refs of a repository (`refs/remotes/...`): what the engine last knew each
// remote to hold. The status counts a branch ahead of its upstream by them, and the Push and the
// pull-request paths trust them. A sandboxed run may write them (its own fetch and pull must), so
// a run could set `origin/main` to its HEAD and hide the user's unpushed commits. Each one a turn
// moved is checked after it against the remote itself, by the engine's own git and transport;
// where the remote does not hold the new value, or cannot be asked, the ref is put back where it
// stood before the turn and the chat is told in one sentence.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/rt/runtime.hpp"

namespace pellakin::coding_git {

// Each ref below `refs/remotes/` with what it holds: an object id, "ref: <name>" for a symbolic
// ref, or "link" for a loose ref kept as a link.
using TrackingRefs = std::map<std::string, std::string, std::less<>>;

// The tracking refs of the repository whose common git folder is `common_dir`, read from its
// files (loose refs over `packed-refs`) without starting git and without following a link; nothing
// where they cannot be read so (no such folder, a reftable repository).
std::optional<TrackingRefs> tracking_refs_in(const std::string& common_dir);

// The ref on the remote that the fetch refspec `refspec` ("+refs/heads/*:refs/remotes/origin/*")
// maps onto the tracking ref `tracking`, or nothing where it maps none onto it.
std::optional<std::string> refspec_source_of(std::string_view refspec, std::string_view tracking);

// After a sandboxed turn in `folder` (git with `leading`): the tracking refs of `common_dir` that
// moved since `at_start` are asked of their remotes, and each the remote does not hold as its
// value is put back. The chat's line, or none.
rt::Task<std::vector<std::string>> put_back_unheld_tracking_refs(std::string folder, std::vector<std::string> leading,
                                                                 std::string common_dir, TrackingRefs at_start);

}  // namespace pellakin::coding_git
