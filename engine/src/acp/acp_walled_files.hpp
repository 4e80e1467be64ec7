#pragma once
// The walls of an agent protocol program's run, and its file requests carried out inside them:
// the engine writing as the user would hold no name the walls hold, write through a file's other
// name, or read a file the walls hide.
#include <optional>
#include <string>
#include <vector>

#include "base/core/result.hpp"
#include "base/process/process.hpp"
#include "base/rt/runtime.hpp"
#include "engine/src/acp/acp_files.hpp"
#include "engine/src/agent_record/agent.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/sandbox/profile.hpp"

namespace pellakin::acp {

// The sandbox profile a "readonly" or "ask" agent runs in, or the reason it cannot.
struct AcpWalls {
  std::optional<sandbox::SandboxProfile> profile;
  std::string program;
  std::optional<std::string> refusal;
};
// Blocking: the walls are built here. `shown_programs`: what the run is shown besides its
// program (the MCP servers the program starts), held where it lies in a temporary folder.
AcpWalls acp_walls(core::Core& core, const agent::Agent& agent, const std::vector<std::string>& shown_programs = {});

// The shell of the agent's file requests in those walls; none where its runs have none, the
// reason where nothing may start. Blocking.
Result<std::optional<process::Command>> acp_file_walls(core::Core& core, const agent::Agent& agent);

// The file's text as the walled shell reads it (at most one byte beyond the read limit).
rt::Task<std::expected<std::string, FileError>> walled_read(process::Command shell, std::string folder,
                                                            std::string path);

// The file written by the walled shell, its missing folders made first.
rt::Task<std::expected<void, FileError>> walled_write(process::Command shell, std::string folder, std::string path,
                                                      std::string content);

}  // namespace pellakin::acp
