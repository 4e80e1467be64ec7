#pragma once
// Who an agent is to the engine before its requests are screened: whether the engine runs as
// the desktop application's runner, whether the service connector manages the agent, how much of
// the computer the owner opened, and the coding wall that follows from these.
#include <cstdint>
#include <filesystem>
#include <functional>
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
  bool unread = false;  // the agent's class or a setting could not be read
  std::optional<std::string> message;  // in every verdict but the full computer one

  bool full_computer() const { return outcome == WallOutcome::walled && mode == sandbox::WallMode::full_computer; }
  bool operator==(const WallVerdict&) const = default;
};

// `ignore_provider` treats the agent as if it did not run the claude program.
WallVerdict coding_wall_verdict(core::Core& core, const agent::Agent& agent, bool ignore_provider);

// Whether an agent-protocol agent's runs with this access are walled: read-only and ask-first
// ones are; with "edit" or "full" its program acts for the user as it would alone.
bool protocol_access_walled(std::string_view access);
// Whether the agent is an agent-protocol agent whose access walls its runs; nothing where its
// provider could not be read. Takes the database lock.
std::optional<bool> protocol_walled(core::Core& core, const agent::Agent& agent);
// The agent's own fields that say whether its runs are walled, without its walls (a protocol
// agent whose provider could not be read counts as walled by its access). Takes the database lock.
sandbox::SandboxAgent wall_facts(core::Core& core, const agent::Agent& agent);
// Whether the agent's runs are walled in its folders by its own settings: a sandboxed coding
// agent, or a protocol agent whose access walls it (not where its provider could not be read).
// Takes the database lock.
bool walled_in_its_folders(core::Core& core, const agent::Agent& agent);
// Whether the agent's steps (its checks, its git's hooks, the engine's git where its runs write)
// are walled (the sandbox, the coding wall's own walls, or a protocol agent's access), as its
// record and the coding wall decide; a refused agent counts, since nothing of it runs unwalled.
// Takes the database lock.
bool steps_walled(core::Core& core, const agent::Agent& agent);
// Whether the agent's runs are walled: its steps are, or its reach could not be read. Takes the
// database lock.
bool runs_walled(core::Core& core, const agent::Agent& agent);
// What an agent's runs get beyond their own folders, one bit each: walls give different things
// (the home-folder mode writes the home on the host but keeps the ssh agent out; a local agent's
// walls keep writes in its layer but read the home and give the ssh agent), so no one line
// orders them. An agent without walls gets every one; a refused agent none, since nothing of it runs.
enum ReachGrant : uint8_t {
  writes_home = 1,        // writes the home folder on the host
  reads_home = 2,         // reads the home folder beyond its own
  ssh_agent = 4,          // the user's ssh agent (sandbox::gets_ssh_agent)
  credential_stores = 8,  // the user's credential stores, the whole computer open to it
  no_walls = 16,
  computer_use = 32,  // the user's screen, keyboard and mouse: a terminal typed into runs beyond any wall
  // Folders beyond another agent's own: an agent without walls writes them all, a walled one only
  // its own (approvals::gained_through, from one agent to another).
  other_folders = 64,
};
inline constexpr uint8_t kEveryGrant =
    writes_home | reads_home | ssh_agent | credential_stores | no_walls | computer_use | other_folders;
struct RunReach {
  uint8_t grants = 0;
  // What decides it could not be read: as a sender it then reaches nothing, as a receiver everything.
  bool unread = false;
  bool operator==(const RunReach&) const = default;
};
// Takes the database lock.
RunReach run_reach(core::Core& core, const agent::Agent& agent);
// Whether runs of this reach are walled (an unread reach counts as walled).
constexpr bool walled(const RunReach& reach) { return reach.unread || !(reach.grants & no_walls); }
// What a run that reaches `from` would gain through an agent that reaches `to` (none where the
// sender has no walls): a walled run makes no agent that gains it anything act without the
// user's word.
constexpr uint8_t reach_gained(const RunReach& from, const RunReach& to) {
  // A sender without walls reaches all there is, also as a task stored before a grant was added.
  if (!from.unread && (from.grants & no_walls)) return 0;
  const uint8_t own = from.unread ? 0 : from.grants;
  const uint8_t theirs = to.unread ? kEveryGrant : to.grants;
  return static_cast<uint8_t>(theirs & ~own);
}
// Whether runs of `reader` reach nothing beyond a run whose stored reach was `writer`: what that
// run left (a memory, a goal's item) may then steer them as the user's own would.
constexpr bool reach_within(int64_t writer, const RunReach& reader) {
  return reach_gained(RunReach{static_cast<uint8_t>(writer), false}, reader) == 0;
}
// The same against the agent's runs as they stand, read once here. Takes the database lock.
std::function<bool(int64_t writer)> within_agent_reach(core::Core& core, const agent::Agent& agent);
// An agent a walled run may not reach without the user's word, and what it would gain through it.
struct AgentBeyond {
  std::string id;
  uint8_t gained = 0;
};
// What a walled run may reach without the user's word: none of the agents whose runs reach
// further than its own or write folders its own do not (approvals::gained_through). Empty where
// `author`'s runs have no walls. Takes the database lock.
Result<std::vector<AgentBeyond>> agents_beyond(core::Core& core, const agent::Agent& author, const RunReach& own);

}  // namespace pellakin::approvals
