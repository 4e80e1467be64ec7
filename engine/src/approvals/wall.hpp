#pragma once
// Who an agent is to the engine before its requests are screened: whether the engine runs as
// the desktop application's runner, whether the service connector manages the agent, how much of
// the computer the owner opened, and the coding wall that follows from these.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/sqlite/sqlite.hpp"
#include "engine/src/agent_record/agent.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/core/runner_mode.hpp"
#include "engine/src/pipeline/run_queries.hpp"
#include "engine/src/sandbox/request.hpp"
#include "engine/src/sandbox/wall_mode.hpp"
#include <vector>

namespace pellakin::approvals {

enum class ConnectorAgentClass : uint8_t { coding = 0, connector = 1, local = 2 };
// Takes the database lock.
ConnectorAgentClass connector_agent_class(core::Core& core, std::string_view agent_id);
// The caller holds the database lock; a database error is false.
using pipeline::is_connector_agent;
bool is_connector_agent_of_kind(sqlite::Database& db, std::string_view agent_id);
// "full", "whole" or "protected" (also for no value or a database error). Takes the lock.
std::string computer_access_setting(core::Core& core);

// The claude program's permission prompts of this agent come to the engine: a claude agent with
// access "edit" whose coding settings are on with shell access "auto" or "ask".
bool ask_first_mode(const agent::Agent& agent);

inline constexpr std::string_view kWallMessage = "This assistant uses an engine this computer cannot hold safely.";

// What the coding wall makes of an agent: it runs as any agent, it is refused, or it runs walled.
using sandbox::WallOutcome;

struct WallVerdict {
  WallOutcome outcome = WallOutcome::free;
  sandbox::WallMode mode = sandbox::WallMode::base_wall;  // when walled
  ConnectorAgentClass connector_class = ConnectorAgentClass::local;
  bool runner = false;
  std::optional<std::string> message;  // in every verdict but the full computer one

  bool full_computer() const { return outcome == WallOutcome::walled && mode == sandbox::WallMode::full_computer; }
  bool operator==(const WallVerdict&) const = default;
};

// `ignore_provider` treats the agent as if it did not run the claude program.
WallVerdict coding_wall_verdict(core::Core& core, const agent::Agent& agent, bool ignore_provider);

// The agent's own fields that say whether its runs are walled, without its walls.
sandbox::SandboxAgent wall_facts(const agent::Agent& agent);
// Whether the agent's steps (its checks, its git's hooks) are walled (the sandbox, or the coding
// wall's own walls), as its record and the coding wall decide; a refused agent counts, since
// nothing of it runs unwalled. Takes the database lock.
bool steps_walled(core::Core& core, const agent::Agent& agent);
// Whether an agent-protocol agent's runs with this access are walled: read-only and ask-first
// ones are; with "edit" or "full" its program acts for the user as it would alone.
bool protocol_access_walled(std::string_view access);
// Whether the agent's runs are walled: its steps are, or it is an agent-protocol agent whose
// access walls its program. Takes the database lock.
bool runs_walled(core::Core& core, const agent::Agent& agent);
// How far the agent's runs reach, least first: walled with the user's secrets held, walled with
// the whole computer open (the owner's full access for the service's coding agents, whose walls
// hide no credential store), or without walls. Takes the database lock.
enum class RunReach : uint8_t { walled = 0, whole_computer = 1, unwalled = 2 };
RunReach run_reach(core::Core& core, const agent::Agent& agent);
// Whether a run that reaches `from` would reach further through an agent that reaches `to`: a
// walled run makes no such agent act without the user's word.
constexpr bool reaches_further(RunReach from, RunReach to) { return from != RunReach::unwalled && to > from; }
// What a walled run may reach without the user's word: none of the agents whose runs reach
// further than its own. Their ids, where `author`'s runs are walled; empty otherwise. Takes the
// database lock.
Result<std::vector<std::string>> unwalled_agents_beyond(core::Core& core, const agent::Agent& author);

}  // namespace pellakin::approvals
