#pragma once
// One git diff run under a deadline and an output cap: a hung or huge git is killed (with its
// whole process group) and reaped, never left running.
#include <chrono>
#include <cstddef>
#include <string>

#include "base/core/result.hpp"
#include "base/process/process.hpp"
#include "base/rt/runtime.hpp"

namespace pellakin::coding_git {

struct GitDiffOutput {
  std::string text;  // lossy UTF-8
  bool truncated = false;
};

// A prepared git diff and the most bytes of its output that are kept.
struct GitDiffCommand {
  process::Command command;
  std::size_t cap = 0;
};

// The output when git exits 0 or 1 (no differences, differences), or its first `cap` bytes with
// `truncated` once more came; "git diff timed out" at the deadline, "git diff has no output",
// "git diff failed" for other ends, or the error starting or waiting for it.
rt::Task<Result<GitDiffOutput>> run_git_diff(GitDiffCommand diff, std::chrono::steady_clock::time_point deadline);

}  // namespace pellakin::coding_git
