#pragma once
// The staging and the commit of a Commit whose hooks of the user's run between the two, where a
// run may write the folder: one engine's step, one start of its walls, started as the press
// begins so they come up while the staging is planned. At its first word the step stages (or
// leaves the staging to the engine's other steps), says how that went, then waits for its second
// word while the hooks run in walls of their own, which cannot reach it (another pid namespace,
// no path to its input); git starts for the commit only at that word, so it reads the index and
// the files as the hooks left them, as git itself would. A word that never comes ends the step
// with the press: it is stopped when dropped, and ends by itself when its input closes.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/core/result.hpp"
#include "base/process/command_output.hpp"
#include "base/rt/runtime.hpp"

namespace pellakin::coding_git {

class CommitStep {
 public:
  // The step staging and committing `pathspecs` (every change when empty) in `top`, with the
  // engine's `leading` options; none when its text would not fit one argument (the press then
  // takes steps of its own). A start the walls refuse is their sentence.
  static rt::Task<Result<std::unique_ptr<CommitStep>>> start(std::string top, std::vector<std::string> leading,
                                                             bool amend, std::vector<std::string> pathspecs);
  CommitStep(const CommitStep&) = delete;
  CommitStep& operator=(const CommitStep&) = delete;
  // Unused, or past its limit: stopped with everything it started.
  ~CommitStep();

  // Stages the chosen changes with one `git add -A` (`add`); else the engine's other steps stage
  // and the step only waits for the commit. The refusal in git's words.
  rt::Task<Status> stage(bool add, std::chrono::milliseconds limit);
  // Commits with `message` on git's input: git's answer as command_output gives it (a step that
  // ended on the way answers what it said).
  rt::Task<Result<process::CommandOutput>> commit(std::string message, std::chrono::milliseconds limit);

  struct State;

 private:
  explicit CommitStep(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace pellakin::coding_git
