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

// The ref folders git reads through a link.
inline constexpr std::array<std::string_view, 3> linkable_ref_folders = {"refs/heads", "refs/tags", "refs/remotes"};

// Those of linkable_ref_folders in `common_dir` that are links.
std::vector<std::string> linked_ref_folders(const std::string& common_dir);

// After a turn: each of those folders that is a link and not in `at_start` is taken out, never
// what it leads to, an empty folder made in its place (the refs it held are the run's; the user's removed
// ones are told or put back by the refs' own steps). The chat's sentence (`where` as above), none where none.
std::optional<std::string> take_out_ref_folder_links(const std::string& common_dir,
                                                     const std::vector<std::string>& at_start,
                                                     std::string_view where = {});

}  // namespace pellakin::coding_git
