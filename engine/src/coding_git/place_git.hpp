#pragma once
// How the builders of the engine's gits (git_runner, git_transport) prepare one: the walls its
// place names, the fixed options and the place's environment.
#include <string>
#include <vector>

#include "base/process/process.hpp"
#include "engine/src/core/git_place.hpp"

namespace pellakin::coding_git {

// The git the engine starts and the search path it gets: one walk of the search path for both
// (each of its folders is looked at again at every ask, and every git start asks).
struct EngineGit {
  std::string program;
  std::string search_path;
};

// The caller's git program, given the engine's search path.
EngineGit engine_git(std::string program);
// The engine's own git: along its search path with every folder a run may write left out (a
// folder outside them may hold a test's stand-in); never a bare name, which the search path would
// find there.
EngineGit engine_git();

// What a git of `place` may do there beside the place's record: its caller's share.
struct GitRun {
  // The pin of core.hooksPath left out: a read that asks where the repository's own hooks are
  // (git itself runs a hook in no place).
  bool hooks = false;
  std::vector<std::string> also = {};  // folders an engine's step may write besides, as the place grants
  // When set, /bin/sh runs it in the step with "$@" the git and its options: several gits of one
  // start of the walls.
  std::string script = {};
};

// The git of `place` in `folder` (`leading` after the fixed options): inside the walls the place
// names where a sandboxed run may write the folder, with the place's environment.
process::Command place_git(const core::GitPlace& place, const EngineGit& git, const std::string& folder,
                           const std::vector<std::string>& leading, const GitRun& run = {});

}  // namespace pellakin::coding_git
