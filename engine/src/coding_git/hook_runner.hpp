#pragma once
// One shell inside the hooks' walls: it runs each hook the engine hands it (its arguments, input,
// environment and working folder), answers its output and exit code, and ends when the engine
// ends it, everything it started with it. Given a domain step (the sandbox program's nested mode),
// every hook of a press goes to the one runner, each entering a Landlock domain of its own below
// the runner's first, so no hook can trace the runner, reach its memory or descriptors or signal
// it, and answer for the hooks after it: the walls start once a press. Without one a hook runs
// beside the runner as its user, so each hook gets a runner (and walls) of its own. The engine's
// own steps between the hooks run in walls of their own. In the walls, what a hook leaves running
// is stopped before its answer; a stand-in shell outside them keeps it.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/core/result.hpp"
#include "base/process/command_output.hpp"
#include "base/rt/runtime.hpp"
#include "engine/src/core/core.hpp"

namespace pellakin::coding_git {

struct HookCall {
  std::string hook;  // the hook file
  std::string top;   // its working folder
  std::vector<std::string> args;
  std::string input;
  std::vector<std::pair<std::string, std::string>> env;  // besides the runner's
};

// A hook's answer: what it said and its end, and what it left running in the walls, stopped
// before the answer (each as it named itself).
struct HookAnswer {
  process::CommandOutput output;
  std::vector<std::string> left_running;
};

class HookRunner {
 public:
  HookRunner();
  HookRunner(const HookRunner&) = delete;
  HookRunner& operator=(const HookRunner&) = delete;
  // Whatever still runs is stopped.
  ~HookRunner();

  // The layer of the home the walls keep writes there in, as the walls gave it.
  const std::optional<core::GitWalls::HomeLayer>& home_layer() const;

  bool started() const;

  // Starts the runner through `walls` (their command starts /bin/sh), in `top`, with the hooks'
  // environment; each hook then runs through `domain_step` (a program that puts the rest of its
  // command line in a domain of its own), when given.
  rt::Task<Status> start(core::GitWalls walls, std::string top, std::optional<std::string> domain_step = std::nullopt);
  // Runs one hook, as command_output answers a command: its output and exit code (and what it
  // left running), or the runner's own words and end where it ended on the way. Past `limit` the runner is stopped,
  // all it started with it, and the answer is process::timed_out_text.
  rt::Task<Result<HookAnswer>> run(HookCall call, std::chrono::milliseconds limit);
  // Ends the runner and everything it started; nothing when none runs.
  rt::Task<void> end();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace pellakin::coding_git
