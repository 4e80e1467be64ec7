#pragma once
// A `packed-refs` left as a link. git never makes one, but reads and writes through it: a run
// that links it to a file of its own has the user's git read refs (a replacement among them) that
// the engine's ref readers, which follow no link, never see, and git's next ref update writes
// wherever it leads.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellakin::coding_git {

// Whether `packed-refs` in the common git folder `common_dir` is a link.
bool packed_refs_linked(const std::string& common_dir);

// After a turn that left `packed-refs` in `common_dir` a link: where it leads, through no further
// link, to a plain file inside one of `roots` (folders the run could read anyway), that file's
// bytes take the link's place (written beside it, renamed over it), so no ref only it held is
// lost; any other link is taken out, never what it leads to. The chat's sentence (`where`: " in
// the repository at lib"), none where no link is there.
std::optional<std::string> settle_linked_packed_refs(const std::string& common_dir,
                                                     const std::vector<std::string>& roots,
                                                     std::string_view where = {});

}  // namespace pellakin::coding_git
