#pragma once
// The objects git reads as others (`git replace`: the refs below `refs/replace/`). The engine's
// gits read none (GIT_NO_REPLACE_OBJECTS), but the user's own git does: a run that names a
// commit holding its change for HEAD has the user's `git status`, `diff` and `log` show that
// change as the user's own past. A sandboxed turn's new or moved ones are taken back after it and
// told, as its index flags are; the user's own stay.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/rt/runtime.hpp"
#include "engine/src/coding_git/tracking_refs.hpp"

namespace pellakin::coding_git {

// The refs below `refs/replace/` of the repository whose common git folder is `common_dir`, as a
// sandboxed turn in `folder` (git with `leading`) begins: read as refs_at_start reads, with
// "refs/replace" itself, "packed-refs", "refs" and each of linkable_ref_folders listed as "link" where it
// is one, and "HEAD" of the checkout's git folder `git_dir` (none: `common_dir`) as a loose ref's
// value is read (a link naming a ref as "ref: <name>", any other as "link"), for settle_linked_head.
rt::Task<std::optional<TrackingRefs>> replacements_at_start(std::string folder, std::vector<std::string> leading,
                                                            std::string common_dir, std::string git_dir = {});

// HEAD's value in what replacements_at_start read, empty where it read none.
std::string head_at_start(const TrackingRefs& at_start);

// The chat's sentence for the replacements a turn made or moved (`taken` back, `left` where they
// could not be) and the user's own it removed (`restored`, `unrestored` where they could not be
// made again), named by the object each stands for; none when there are none.
std::optional<std::string> replacements_sentence(const std::vector<std::string>& taken,
                                                 const std::vector<std::string>& left,
                                                 const std::vector<std::string>& restored = {},
                                                 const std::vector<std::string>& unrestored = {},
                                                 std::string_view where = {});

// After the turn: a `packed-refs` the turn made a link is settled (settle_linked_packed_refs, in
// `roots`, the folders the run may write) and a link it left at `refs/replace` taken out, then each ref below
// `refs/replace/` that `at_start` did not hold as it is now is set back (taken out where it is
// new, made again where the turn removed it); in the repository `nested` below `folder` where
// given, `where` (" in the repository at lib") then said. The chat's sentence, or none.
rt::Task<std::optional<std::string>> take_back_replacements(std::string folder, std::vector<std::string> leading,
                                                            std::string common_dir, TrackingRefs at_start,
                                                            std::vector<std::string> roots,
                                                            std::optional<NestedCheckout> nested = std::nullopt,
                                                            std::string where = {});

}  // namespace pellakin::coding_git
