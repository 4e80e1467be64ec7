#include "engine/src/coding_git/hook_steps.hpp"

#include <gtest/gtest.h>

#include "base/process/command_output.hpp"

namespace pellakin::coding_git {
namespace {

// What the chat says of a hook that never ends (the press is stopped at the limit) and of one
// that could not start, as the user reads it.
TEST(HookStartFailure, NamesTheHookAndTheLimit) {
  EXPECT_EQ(hook_start_failure("pre-commit", process::timed_out_text),
            "The pre-commit hook did not end within 120 seconds, so it was stopped and nothing was done");
  EXPECT_EQ(hook_start_failure("pre-push", "Too many open files"), "The pre-push hook could not be run: Too many open files");
}

}  // namespace
}  // namespace pellakin::coding_git
