#pragma once
// The text appended to the system prompt of an agent's runs: its persona, the plan-first note,
// the web-page reader, its essential memories, the teammates note and the computer-use note,
// joined by blank lines.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/src/agent_record/agent.hpp"
#include "engine/src/db/settings.hpp"
#include "engine/src/memory/memory_rows.hpp"

namespace pellakin::core {
struct Core;
}

namespace pellakin::run {

// Nothing when no piece applies. Reads the memories and the connector check under the database
// lock; a failed read leaves that piece out. `within` judges the memories walled runs wrote
// against what this run reaches (approvals::within_agent_reach).
std::optional<std::string> agent_system_prompt(core::Core& core, const agent::Agent& agent, const db::Settings& settings,
                                               const memory::WriterWithin& within);

// "Memories" with the essential memories (at most 6,144 bytes) and, for a claude agent that may
// write, the note that searchable ones exist. Those a walled run wrote whose reach this run
// exceeds come after, quoted under a line that names them that run's notes.
std::optional<std::string> memories_prompt_piece(core::Core& core, const std::string& agent_id, bool claude_writable,
                                                 const memory::WriterWithin& within);

// The computer-use note: the service connector's, the one for decision assist, or the base one.
std::string computer_prompt_piece(core::Core& core, const agent::Agent& agent);

// The agent's folder inside `browser-profiles` of the data folder, when it exists. The profile
// name must be one path component: a name with a slash, "." or ".." names nothing.
std::optional<std::filesystem::path> browser_profile_dir(const core::Core& core, const agent::Agent& agent);

}  // namespace pellakin::run
