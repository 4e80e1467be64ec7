#pragma once
// The walls the engine's own git runs inside: those of a sandboxed run that may write the folder.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/core/result.hpp"
#include "base/process/process.hpp"
#include "engine/src/core/core.hpp"

namespace pellakin::turn {

// `program` (git) prepared inside the walls a shell step of the first sandboxed agent would have
// in `folder`, when that agent's runs may write there (its workspace, an extra folder or a
// thread's worktree holds the folder or lies inside it); none when no sandboxed run may write
// it; the reason when its sandbox does not work, so git must not start. The folders of `also`
// (which the command makes or removes: a worktree of the engine's) are writable besides.
using GitConfinement = std::function<Result<std::optional<process::Command>>(
    core::Core& core, const std::string& folder, const std::string& program, const std::vector<std::string>& also)>;
// For one engine state (it keeps that state's records between calls).
GitConfinement git_confinement();

}  // namespace pellakin::turn
