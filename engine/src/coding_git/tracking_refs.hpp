#pragma once
// The remote-tracking refs of a repository (`refs/remotes/...`): what the engine last knew each
// remote to hold. The status counts a branch ahead of its upstream by them, and the Push and the
// pull-request paths trust them. A sandboxed run may write them (its own fetch and pull must), so
// a run could set `origin/main` to its HEAD and hide the user's unpushed commits. Each one a turn
// moved is checked after it against the remote itself, by the engine's own git and transport;
// where the remote does not hold the new value, or cannot be asked, the ref is put back where it
// stood before the turn and the chat is told in one sentence.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/rt/runtime.hpp"
#include "engine/src/coding_git/nested_checkouts.hpp"

namespace pellakin::coding_git {

// Each ref below `refs/remotes/` with what it holds as git reads it: an object id, "ref: <name>"
// for a symbolic ref, "link" for a loose ref kept as a link, "other" for an entry that is no file,
// or "bytes:" and the file's text for anything else (a duplicate of `packed-refs` too), so that
// two values are the same only where git reads one ref the same.
using TrackingRefs = std::map<std::string, std::string, std::less<>>;

// What a loose ref's file text `text` holds as a TrackingRefs value: an id or "ref: <name>" as git
// writes them ("<id>\n", "ref: <name>\n"), else "bytes:" and the text.
std::string loose_ref_value(std::string_view text);

// More refs below `refs/remotes/` than this are not walked.
inline constexpr std::size_t most_tracking_refs = 20000;

// The tracking refs of the repository whose common git folder is `common_dir`, read from its
// files (loose refs over `packed-refs`) without starting git and without following a link;
// nothing where they cannot be read so (no such folder, more than most_tracking_refs).
std::optional<TrackingRefs> tracking_refs_in(const std::string& common_dir);

// The refs below each of `prefixes` ("refs/heads/"), read as tracking_refs_in reads its own, with
// `cut` set where there were more than most_tracking_refs (the rest unread); nothing without the folder.
struct RefsRead {
  TrackingRefs refs;
  bool cut = false;
};
std::optional<RefsRead> refs_below(const std::string& common_dir, const std::vector<std::string_view>& prefixes);

// tracking_refs_at_start of the refs below `prefixes` (views of text that outlives the read).
rt::Task<std::optional<TrackingRefs>> refs_at_start(std::string folder, std::vector<std::string> leading,
                                                    std::string common_dir, std::vector<std::string_view> prefixes);

// A ref's full name fit to show in the chat and to hand back to git (a folder starting with "."
// git refuses; valid_git_ref takes the rest).
bool updatable_name(std::string_view name);

// Whether a folder above `ref` is, in `now`, a link or other entry that is no folder: git writes a
// ref's lock through the folders above it, so writing `ref` would write where the run pointed.
bool below_what_run_left(const TrackingRefs& now, std::string_view ref);

// tracking_refs_in as a sandboxed turn in `folder` (git with `leading`) begins, off the runtime's
// threads; nothing for a repository whose configuration keeps its refs in a reftable.
rt::Task<std::optional<TrackingRefs>> tracking_refs_at_start(std::string folder, std::vector<std::string> leading,
                                                             std::string common_dir);

// The ref on the remote that the fetch refspec `refspec` ("+refs/heads/*:refs/remotes/origin/*")
// maps onto the tracking ref `tracking`, or nothing where it maps none onto it.
std::optional<std::string> refspec_source_of(std::string_view refspec, std::string_view tracking);

// After a sandboxed turn in `folder` (git with `leading`): the tracking refs of `common_dir` that
// moved since `at_start` are asked of their remotes, and each the remote does not hold as its
// value is put back. The chat's line, or none.
rt::Task<std::vector<std::string>> put_back_unheld_tracking_refs(std::string folder, std::vector<std::string> leading,
                                                                 std::string common_dir, TrackingRefs at_start);

// Each of `refs` set back to its value in `at_start` (taken out where it had none), never
// through a symbolic ref the run made (`now`: the refs as read after the turn): one transaction,
// a symbolic ref on its own; in the repository `nested` below `folder` where given. Those that
// could not be put back.
rt::Task<std::vector<std::string>> put_back_refs(std::string folder, std::vector<std::string> leading,
                                                 std::string common_dir, const TrackingRefs& at_start,
                                                 const TrackingRefs& now, std::vector<std::string> refs,
                                                 std::optional<NestedCheckout> nested = std::nullopt);

// A turn's starting refs as the engine keeps them while it runs (with the git folders they were
// read in), so that a turn cut off by a stop or crash is checked at the next start as after a turn.
struct StoredTrackingRefs {
  std::string git_dir;     // the checkout's own git folder, absolute
  std::string common_dir;  // the repository's, whose refs these are
  TrackingRefs refs;
  bool tracking_read = true;  // false: `refs` could not be read as the turn began (none to check)
  // Its replacements and linked ref files as replacements_at_start read them; none in a record
  // of an earlier engine's, which kept none: nothing of them is taken back.
  std::optional<TrackingRefs> replacements;
};
// Bytes for a BLOB: every field as "<length>:<bytes>", names and values being any bytes git reads;
// an empty field after the folders, then the tracking refs, then a pair with an empty name (no
// ref has one) opening the replacements.
std::string stored_tracking_refs_bytes(const StoredTrackingRefs& stored);
// Nothing where the bytes are not such a record.
std::optional<StoredTrackingRefs> stored_tracking_refs_of(std::string_view bytes);

}  // namespace pellakin::coding_git
