#pragma once
// Ref files and folders left as links. git never makes `packed-refs`, `refs/heads`, `refs/tags`
// or `refs/remotes` one, but reads and writes through them: a run that links one to a place of
// its own has the user's git read refs (a replacement among them) that the engine's ref readers,
// which follow no link, never see, and git's next ref update writes wherever it leads.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellakin::coding_git {

// Whether `packed-refs` in the common git folder `common_dir` is a link.
bool packed_refs_linked(const std::string& common_dir);

// After a turn that left `packed-refs` in `common_dir` a link: where it leads, through no further
// link, to a plain file inside one of `roots` (folders the run could read anyway; none holding
// the home, where the walls hide files), that file's bytes take the link's place (written beside
// it, renamed over it), so no ref only it held is lost; any other link is taken out, never what
// it leads to. The chat's sentence (`where`: " in the repository at lib"), none where no link is
// there.
std::optional<std::string> settle_linked_packed_refs(const std::string& common_dir,
                                                     const std::vector<std::string>& roots,
                                                     std::string_view where = {});

// The text of `HEAD` in the checkout's git folder `git_dir` where it is a link that git reads
// through, reading what it leads to as HEAD (a link naming a ref, "refs/heads/main", git reads
// as that branch, and writes itself under core.preferSymlinkRefs; any other makes git read
// another file, or take the folder for no repository at all). Nothing otherwise.
std::optional<std::string> head_link_read_through(const std::string& git_dir);

// After a turn that left `HEAD` in `git_dir` such a link: where it leads to a plain file inside
// one of `roots` (as settle_linked_packed_refs takes one) holding a HEAD git reads (an id or
// "ref: <name>", one line), that file's bytes take the link's place; otherwise HEAD is written
// as it was as the turn began (`at_start`: an object id or
// "ref: <name>"). The chat's sentence, none where HEAD is no such link.
std::optional<std::string> settle_linked_head(const std::string& git_dir, const std::vector<std::string>& roots,
                                              std::string_view at_start, std::string_view where = {});

// The ref folders git reads through a link.
inline constexpr std::array<std::string_view, 3> linkable_ref_folders = {"refs/heads", "refs/tags", "refs/remotes"};

// Those of linkable_ref_folders in `common_dir` that are links.
std::vector<std::string> linked_ref_folders(const std::string& common_dir);

// Whether `refs` itself in `common_dir` is a link (git reads every loose ref through it).
bool refs_folder_linked(const std::string& common_dir);

// After a turn: `refs` itself, then each of those folders, that is a link and not in `at_start`
// ("refs" for the first) is taken out, never
// what it leads to, an empty folder made in its place (the refs it held are the run's; the user's removed
// ones are told or put back by the refs' own steps). The chat's sentence (`where` as above), none where none.
std::optional<std::string> take_out_ref_folder_links(const std::string& common_dir,
                                                     const std::vector<std::string>& at_start,
                                                     std::string_view where = {});

}  // namespace pellakin::coding_git
