#pragma once
// Why a computer-use task did less than asked: the newest action of the task that did not go
// through, in one sentence for the chat.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/sqlite/sqlite.hpp"
#include "engine/src/core/core.hpp"

namespace pellakin::computer {

inline constexpr std::string_view give_up_note =
    "Computer use ended for this task: the last actions were refused or failed in a row";

struct ComputerLogRow {
  std::string action, target, decision, detail;
};
// The newest row of the task that is not a read; nothing without one or on a database error.
std::optional<ComputerLogRow> newest_computer_action(sqlite::Database& db, std::string_view agent_id, int64_t task_id);
// "Didn't finish: {action}{ on/in target} {failed|was refused|got no answer}[: {detail}]."; nothing
// for an action that went through.
std::optional<std::string> computer_use_sentence(const ComputerLogRow& row);
// Both, under the database lock.
std::optional<std::string> summarize_computer_use(core::Core& core, std::string_view agent_id, int64_t task_id);

}  // namespace pellakin::computer
