#pragma once
// The engine's record of swarm jobs: one `swarm_children` row per job thread (and a
// `swarm_cloud` row for a job in a cloud box), the jobs still being prepared by this process,
// the repair of rows a stopped engine left behind, and the state a job shows.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/sqlite/sqlite.hpp"
#include "engine/src/core/core.hpp"

namespace pellakin::cloud {

inline constexpr std::string_view interrupted_while_preparing = "Interrupted while preparing (the app stopped)";

// SQL condition on a `swarm_children s` row: its job is still under way (preparing, or its
// thread has a queued or running task).
inline constexpr std::string_view swarm_job_under_way_sql =
    "(s.state = 'preparing' OR EXISTS(SELECT 1 FROM tasks k WHERE k.thread_id = s.child_id"
    " AND k.status IN ('queued', 'running')))";

// SQL value of a started `swarm_children s` row's job: the status of the newest task of its chat
// that ran or still waits; a task cancelled before any run of it ended (a message steered into the
// running turn or cancelled in the queue, a denied one) leaves no `run_costs` row and is passed
// over, so a chat whose every task went so reads "cancelled". NULL while the chat has no task.
inline constexpr std::string_view swarm_child_state_sql =
    "COALESCE((SELECT k.status FROM tasks k WHERE k.thread_id = s.child_id AND (k.status <> 'cancelled'"
    " OR EXISTS(SELECT 1 FROM run_costs c WHERE c.task_id = k.id)) ORDER BY k.id DESC LIMIT 1),"
    " (SELECT 'cancelled' FROM tasks k WHERE k.thread_id = s.child_id LIMIT 1))";

// One job as a parent's listing gives it.
struct ListedSwarmChild {
  int64_t child_id = 0;
  std::string title;
  std::string base;
  std::string state;  // as stored: "preparing", "started" or "failed"
  std::optional<std::string> error;
  bool integrated = false;
};

// The tables are created on first use, not by a migration.
Status ensure_swarm_children_table(sqlite::Database& db);
Status ensure_swarm_cloud_table(sqlite::Database& db);

// Drops rows whose job thread is gone (or now another agent's) and fails 'preparing' rows that
// no start of this process is working on. The caller holds the database lock.
Status clean_swarm_children(core::Core& core, sqlite::Database& db);

// The parent's jobs in child id order, after the clean-up; takes the database lock.
Result<std::vector<ListedSwarmChild>> list_swarm_children(core::Core& core, std::string_view agent_id, int64_t parent_id);

// The state a job shows, for the parent's listing and its integration: "integrated", the stored
// state while not "started", else `swarm_child_state_sql` ("queued" when the chat has no task or
// the read fails).
std::string swarm_child_state(core::Core& core, const ListedSwarmChild& job);

// Takes the database lock; a failing write is dropped.
void set_swarm_child_state(core::Core& core, int64_t child_id, std::string_view state,
                           const std::optional<std::string>& error);

// Whether a start of this process is still preparing the job (keyed by data folder and id).
void mark_swarm_child_preparing(const std::filesystem::path& data_dir, int64_t child_id, bool on);
bool swarm_child_is_preparing(const std::filesystem::path& data_dir, int64_t child_id);

// Whether the thread is itself a swarm job; a failing read says yes. Takes the database lock.
bool is_swarm_child(core::Core& core, int64_t thread_id);

// Jobs started from the chat are still preparing, queued or running; false for the main chat
// and on a database error. Takes the database lock.
bool swarm_children_busy(core::Core& core, std::optional<int64_t> thread_id);

}  // namespace pellakin::cloud
