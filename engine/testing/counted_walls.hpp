#pragma once
// A state whose sandboxed runs may write every folder below `root`: each start of the walls for
// the engine's own step there is counted, and so is each for a run's step (a hook's), and the
// stand-in then starts the program as it is.
// `hidden`: what those walls hide below the folder.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/src/coding_git/git_walls.hpp"
#include "engine/src/core/git_place.hpp"
#include "engine/testing/test_engine.hpp"

namespace pellakin::testing {

struct CountedWalls {
  core::CorePtr state;
  std::shared_ptr<int> engine_steps = std::make_shared<int>(0);
  std::shared_ptr<int> run_steps = std::make_shared<int>(0);
  CountedWalls(const std::filesystem::path& data, const std::filesystem::path& root,
               std::vector<std::string> hidden = {})
      : CountedWalls(open_test_core(data), root, std::move(hidden)) {}
  // The same over a state of the test's own.
  CountedWalls(core::CorePtr of, const std::filesystem::path& root, std::vector<std::string> hidden = {})
      : state(std::move(of)) {
    state->git_confinement = [root = root.string(), steps = engine_steps, runs = run_steps](
                                 core::Core&, const std::string& folder, const std::string& program,
                                 const std::vector<std::string>&,
                                 const core::GitPlace& place) -> Result<std::optional<process::Command>> {
      if (!folder.starts_with(root)) return std::optional<process::Command>{};
      if (program.empty()) return std::optional<process::Command>(process::Command("/bin/true"));
      if (place.walls == core::GitPlace::Walls::engine_step) ++*steps;
      if (place.walls == core::GitPlace::Walls::run_step) ++*runs;
      return std::optional<process::Command>(process::Command(program));
    };
    state->hidden_from_runs = [hidden](core::Core&, const std::string&, const std::string&) { return hidden; };
    coding_git::watch_git_walls(state);
  }
};

}  // namespace pellakin::testing
