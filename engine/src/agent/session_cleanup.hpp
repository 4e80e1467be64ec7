#pragma once
// The clean-ups around a change of an agent's settings: its kept-alive programs, its provider
// sessions, its access grants and its usage hold, and whether it is running. Operations taking
// a connection run with the database lock held by the caller.
#include <optional>
#include <string>
#include <string_view>

#include "base/sqlite/sqlite.hpp"
#include "engine/src/agent_record/agent.hpp"
#include "engine/src/core/core_handle.hpp"

namespace pellakin::agent {

// Takes every kept-alive program of the agent out of the table, then kills them outside its lock.
void kill_agent_warm_processes(core::Core& core, std::string_view agent_id);
// Inside the caller's transaction: every chat's session kept under the old provider, then no
// chat continues a session with the new one.
sqlite::Result<void> hand_over_provider_sessions(sqlite::Database& db, std::string_view agent_id, std::string_view from,
                                                 std::string_view to);
// The main chat's saved sessions of every provider; threads keep theirs.
sqlite::Result<void> delete_main_provider_session(sqlite::Database& db, std::string_view agent_id);
// Every session of the agent cleared; the agent read back when anything was cleared.
sqlite::Result<std::optional<Agent>> reset_agent_session(sqlite::Database& db, std::string_view agent_id);
// When the appended prompt now differs from `before` and the agent is idle: every session reset
// and the note "Instructions changed, started a new session" posted. Takes the lock itself.
std::optional<Agent> reset_on_instruction_change(core::Core& core, std::string_view agent_id,
                                                 const std::optional<std::string>& before);
// "readonly" drops the vault grants; anything but "edit" and "full" switches GitHub off.
void apply_access_limits(sqlite::Database& db, std::string_view agent_id, std::string_view access);
// The agent's return time and usage hold dropped (its task no longer waits); when there was a
// hold the holds are published and its loop woken.
void clear_usage_hold(core::Core& core, std::string_view agent_id);

}  // namespace pellakin::agent
