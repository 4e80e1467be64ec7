#pragma once
// What a turn cut off before its end (the engine stopped under it, an import cancelled it) left
// open in its chat: its running tool steps and subagents end failed, so that none shows as
// running for good.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/sqlite/sqlite.hpp"

namespace pellakin::chat {

// `subagents`: the task's stored `task_extras.subagents`; a list that does not read stays as it is.
sqlite::Result<void> close_cut_turn(sqlite::Database& db, std::string_view agent_id, std::optional<int64_t> thread_id,
                                    int64_t task_id, const std::optional<std::string>& subagents);

}  // namespace pellakin::chat
