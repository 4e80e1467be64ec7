#pragma once
// The agent programs the engine starts outside every wall, as their turns find them: no run may
// write one, wherever it is installed.
#include <string>
#include <vector>

#include "engine/src/core/core.hpp"

namespace pellakin::turn {

// claude's and codex's programs, each agent protocol program's command (the built-in ones and
// the user's own) found on the engine's search path as its turn finds it, and the scripts an own
// one is given by absolute path; each once.
std::vector<std::string> agent_programs(core::Core& core);

}  // namespace pellakin::turn
