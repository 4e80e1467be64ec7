#pragma once
// Agent addressing and messages between agents: finding the addressed agent, access ranks, the
// send-time limits, and a text queued as a task of its receiver, linked to its chat message.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/sqlite/sqlite.hpp"
#include "engine/src/agent_record/agent.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/run/task.hpp"

namespace pellakin::ipc {

// The agent, or none when it is missing or cannot be read.
std::optional<agent::Agent> addressed_agent(core::Core& core, std::string_view id);
// The agent, or "unknown calling agent".
Result<agent::Agent> load_calling_agent(core::Core& core, std::string_view id);
// Every agent, oldest first; a database error becomes its text.
Result<std::vector<agent::Agent>> list_agents_cached(core::Core& core);

std::vector<agent::Agent> drop_hidden_agents(std::vector<agent::Agent> agents);
// By exact id first, then by name ignoring case; the sender itself is never a candidate.
Result<agent::Agent> find_agent_by_name(const std::vector<agent::Agent>& agents, const agent::Agent& sender,
                                        std::string_view target);
// True when the lower-case form of `name` equals the already lower-cased `lowered`.
bool name_eq_ignore_case(std::string_view name, std::string_view lowered);

enum class Access { readonly, ask, edit, full, unknown };
// Exact, case-sensitive.
Access parse_access(std::string_view text);
// Whether a sender of access `sender` may message a receiver of access `receiver`: readonly <
// ask < edit < full; an unknown receiver ranks above everything, an unknown sender below.
bool may_message(Access sender, Access receiver);

inline constexpr int64_t message_window_ms = 300'000;
inline constexpr int64_t hour_window_ms = 3'600'000;
// Drops every time at least `window` old (later times stay) and every key left empty.
void prune_rate_times(core::SendTimes& map, int64_t now_ms, int64_t window_ms);
// Prunes the five-minute window; "rate limit reached: ..." when the sender has 10 sends left.
Status check_message_rate(core::SendTimes& map, std::string_view sender, int64_t now_ms);
// The key's list, created empty when missing.
std::vector<int64_t>& rate_times(core::SendTimes& map, std::string_view key);

// Stops the agent's run ("button"); "agent not found" when there is no such agent.
Status stop_agent_run(core::Core& core, std::string_view agent_id);

}  // namespace pellakin::ipc
