#pragma once
// Small read-only facts about a finished run and its chat, as the goal step, the verifier and
// the automatic continuation judge from them. None fails its caller: each maps a database
// error to the answer its comment names.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite/sqlite.hpp"
#include "engine/src/goals/goal_record.hpp"

namespace pellakin::goals {

// What the run pipeline knows about the finished run.
struct GoalRunInfo {
  struct FailedCheck {
    std::string command;
    std::string output;
  };
  std::optional<FailedCheck> failed_check;
  std::optional<std::string> refused_call;
  int64_t first_message_id = 0;  // the run's messages have larger ids
  int64_t started_at = 0;
  bool files_changed = false;
  // What the run reached as it started (its live-run entry), none where it had no entry.
  std::optional<int64_t> start_reach;
};

// The newest assistant message of the agent in the chat above `first_message_id`; empty on none
// or an error.
std::string last_assistant_answer(core::Core& core, std::string_view agent_id, std::optional<int64_t> thread_id,
                                  int64_t first_message_id);
// The task's no-secrets mark; false on an error.
bool task_no_secrets(core::Core& core, int64_t task_id);
// A pending approval of the chat, or one expired since `since`; false on an error.
bool approvals_waiting(core::Core& core, std::string_view agent_id, std::optional<int64_t> thread_id, int64_t since);
// Another queued or running task of the chat that is not a learn turn; `excluded` -1 for none.
// True (busy) on an error.
bool other_tasks_in_thread(core::Core& core, std::string_view agent_id, std::optional<int64_t> thread_id,
                           int64_t excluded);
// The goal's ledger has a note or item line of this task. The caller holds the lock.
sqlite::Result<bool> turn_wrote_goal_notes(sqlite::Database& db, int64_t goal_id, int64_t task_id);
// SHA-256 (hex) of the trimmed text with every ASCII digit made "0": answers that differ only
// in numbers match.
std::string answer_fingerprint(std::string_view text);
// The FACTS the verifier judges from; `goal` as re-read after the run was counted.
std::string iteration_facts(core::Core& core, const Goal& goal, int64_t task_id,
                            const std::vector<std::string>& tool_calls, const GoalRunInfo& info);

}  // namespace pellakin::goals
