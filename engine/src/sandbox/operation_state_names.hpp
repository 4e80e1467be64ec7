#pragma once
// The names git keeps in a checkout's git folder while an operation it stopped in goes on (a
// merge, its autostash, a cherry-pick, a revert, a series of either, a rebase, a bisect): each
// steers that checkout's next commit or merge (a merge's head is its second parent).
#include <string_view>

namespace pellakin::sandbox {

inline constexpr std::string_view kOperationStateNames[] = {
    "MERGE_HEAD", "MERGE_MODE", "MERGE_MSG", "MERGE_RR", "MERGE_AUTOSTASH", "CHERRY_PICK_HEAD", "REVERT_HEAD",
    "sequencer", "rebase-merge", "rebase-apply", "BISECT_START", "BISECT_LOG", "BISECT_NAMES", "BISECT_TERMS",
    "BISECT_EXPECTED_REV", "BISECT_ANCESTORS_OK", "BISECT_FIRST_PARENT", "BISECT_HEAD", "BISECT_RUN"};

}  // namespace pellakin::sandbox
