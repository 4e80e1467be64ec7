#pragma once
// One git diff under a byte cap and a 5-second limit, so a huge or hung diff never holds a
// command or floods a reply.
#include <cstddef>
#include <string>

#include "base/core/result.hpp"
#include "base/process/process.hpp"
#include "base/rt/runtime.hpp"

namespace pellakin::coding_git {

struct CappedDiff {
  std::string text;  // lossy UTF-8
  bool truncated = false;
};

// The output, cut at `limit` bytes (the command is then not waited for); "git diff timed out",
// "git diff failed" (an exit other than 0 or 1), "git diff has no output" or the start error.
rt::Task<Result<CappedDiff>> run_capped_git_diff(process::Command command, std::size_t limit);

}  // namespace pellakin::coding_git
