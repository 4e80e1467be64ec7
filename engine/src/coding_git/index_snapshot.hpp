#pragma once
// The user's index as it stood before a press staged anything, so that a press refused after its
// staging (a hook's refusal, a gitlink nobody could fetch) leaves the index as it was, as git's
// own `commit -a` does with its temporary index. Only the entries that changed are put back, so
// the index keeps what it knows of every other file.
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/rt/runtime.hpp"

namespace pellakin::coding_git {

struct IndexSnapshot {
  std::string top;
  std::vector<std::string> leading;
  std::string entries;  // `ls-files -s -z` as it stood
};

rt::Task<Result<IndexSnapshot>> snapshot_index(std::string top, std::vector<std::string> leading);

// Puts back every entry that differs from the snapshot and takes out every one added since.
rt::Task<Status> restore_index(IndexSnapshot snapshot);

// The `update-index -z --index-info` input that turns the `ls-files -s -z` listing `now` into
// `before`: the entries of `before` that `now` lacks or holds otherwise, then a removal of each
// path `now` holds at a stage `before` does not.
std::string index_info_between(std::string_view before, std::string_view now);

}  // namespace pellakin::coding_git
