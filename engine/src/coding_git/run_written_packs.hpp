#pragma once
// Packs of objects a turn wrote whose index names objects by ids that are not theirs. git reads
// an object from a pack before a loose one and takes a pack's index as its word, so a run's new
// pack (or index of packs) that names its own content by the id of one of the user's objects
// would have every later checkout, restore and diff of the user's, and the user's own git, read
// the run's content for it. After a turn each one written since it began is checked as git checks
// a pack and, where it does not hold what it names, taken out, one chat line each. A reverse
// index or bitmap a turn wrote, which git's check of a pack does not read, is taken out unsaid.
#include <cstdint>
#include <string>
#include <vector>

#include "base/rt/runtime.hpp"

namespace pellakin::coding_git {

// For the repository of the checkout at `folder`, whose packs lie in `pack_folder` (as git names
// it), given the time the turn began (`since`, seconds): the chat's lines, one for each pack or
// index of packs taken out.
rt::Task<std::vector<std::string>> take_out_mismatched_packs(std::string folder, std::vector<std::string> leading,
                                                             std::string pack_folder, int64_t since);

}  // namespace pellakin::coding_git
