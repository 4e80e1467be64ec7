#pragma once
// The names git keeps in a checkout's git folder while an operation it stopped in goes on (a
// merge, its autostash, a cherry-pick, a revert, a series of either, a rebase, a bisect): each
// steers that checkout's next commit or merge (a merge's head is its second parent).
#include <string_view>

namespace pellakin::sandbox {

// A merge's autostash is apart: git puts it into the files at the next commit whether or not a
// merge goes on.
enum class GitOperation { merge, cherry_pick, revert, sequence, rebase, bisect, autostash };

struct OperationStateName {
  std::string_view name;
  GitOperation operation;
};

inline constexpr OperationStateName kOperationStateNames[] = {
    {"MERGE_HEAD", GitOperation::merge},
    {"MERGE_MODE", GitOperation::merge},
    {"MERGE_MSG", GitOperation::merge},
    {"MERGE_RR", GitOperation::merge},
    {"MERGE_AUTOSTASH", GitOperation::autostash},
    {"CHERRY_PICK_HEAD", GitOperation::cherry_pick},
    {"REVERT_HEAD", GitOperation::revert},
    {"sequencer", GitOperation::sequence},
    {"rebase-merge", GitOperation::rebase},
    {"rebase-apply", GitOperation::rebase},
    {"BISECT_START", GitOperation::bisect},
    {"BISECT_LOG", GitOperation::bisect},
    {"BISECT_NAMES", GitOperation::bisect},
    {"BISECT_TERMS", GitOperation::bisect},
    {"BISECT_EXPECTED_REV", GitOperation::bisect},
    {"BISECT_ANCESTORS_OK", GitOperation::bisect},
    {"BISECT_FIRST_PARENT", GitOperation::bisect},
    {"BISECT_HEAD", GitOperation::bisect},
    {"BISECT_RUN", GitOperation::bisect},
};

}  // namespace pellakin::sandbox
