#include "engine/src/coding_git/checkpoint_prune.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <utility>

#include "base/core/clock.hpp"
#include "base/process/async.hpp"
#include "engine/src/approvals/thread_choice.hpp"
#include "engine/src/coding_git/git_config_pins.hpp"
#include "engine/src/coding_git/git_names.hpp"
#include "engine/src/coding_git/git_runner.hpp"
#include "engine/src/coding_git/nested_checkouts.hpp"
#include "engine/src/core/agents.hpp"

namespace pellakin::coding_git {

namespace {

rt::Task<void> delete_refs_in(std::string folder, std::vector<std::string> extra, std::string agent_id,
                              const std::vector<int64_t>& task_ids, std::optional<NestedCheckout> nested) {
  for (std::size_t start = 0; start < task_ids.size(); start += 100) {
    std::size_t end = std::min(task_ids.size(), start + 100);
    std::string input;
    for (std::size_t i = start; i < end; ++i) {
      input += fmt::format("delete {}\n", checkpoint_ref_name(agent_id, task_ids[i], "before"));
      input += fmt::format("delete {}\n", checkpoint_ref_name(agent_id, task_ids[i], "after"));
    }
    process::Command command = git_command(folder, extra, false);
    if (nested) aim_at_nested(command, *nested);
    command.args({"update-ref", "--stdin"}).std_in(process::Stdio::pipe).std_err(process::Stdio::pipe);
    process::RunOptions options;
    options.input = std::move(input);
    options.timeout = git_query_limit;
    auto ran = co_await process::run_async(std::move(command), options);
    if (ran && ran->status.success() && !ran->timed_out) continue;
    std::vector<std::string> no_options;
    for (std::size_t i = start; i < end; ++i) {
      for (const char* label : {"before", "after"}) {
        std::vector<std::string> delete_args = {"update-ref", "-d", checkpoint_ref_name(agent_id, task_ids[i], label)};
        (void)co_await checkpoint_git(folder, no_options, delete_args, std::nullopt, nested);
      }
    }
  }
}

}  // namespace

rt::Task<void> delete_checkpoint_refs(std::string folder, std::string agent_id, std::vector<int64_t> task_ids) {
  auto filters = co_await git_filter_config(folder);
  if (!filters) co_return;
  co_await delete_refs_in(folder, *filters, agent_id, task_ids, std::nullopt);
  auto top = co_await git_rev_parse(folder, *filters);
  if (!top) co_return;
  auto nested = co_await nested_checkouts(*top, *filters);
  if (!nested) co_return;
  for (const auto& n : *nested) {
    auto pins = co_await nested_filter_config(*top, n);
    if (pins) co_await delete_refs_in(*top, *pins, agent_id, task_ids, n);
  }
}

namespace {

// The folder whose repository holds a task's checkpoint refs: the chat's folder, else the
// agent's workspace; none when neither is there.
rt::Task<std::optional<std::string>> checkpoint_refs_folder(core::CorePtr core, agent::Agent agent,
                                                           std::optional<int64_t> thread_id) {
  approvals::ThreadSelector thread =
      thread_id ? approvals::ThreadSelector::of(*thread_id) : approvals::ThreadSelector::no_thread();
  auto finding = rt::run_blocking([&]() -> std::optional<std::string> {
    for (auto folder : {approvals::thread_workdir(*core, agent.workspace, thread), agent.workspace}) {
      std::error_code ec;
      if (!folder.empty() && std::filesystem::is_directory(folder, ec)) return folder;
    }
    return std::nullopt;
  });
  auto found = co_await std::move(finding);
  if (!found) co_return std::nullopt;
  co_return std::move(*found);
}

struct KeptTask {
  int64_t id = 0;
  std::string agent_id;
  std::optional<int64_t> thread_id;
  int64_t created_at = 0;
};

// The checkpointed tasks past keeping (beyond the 50 newest of their chat, or older than 30 days),
// of `agent_id` only when given; `recorded`, a task whose checkpoint is about to be recorded,
// counts as checkpointed.
rt::Task<std::vector<KeptTask>> tasks_past_keeping(core::CorePtr core, std::optional<std::string> agent_id,
                                                   std::optional<int64_t> recorded) {
  const int64_t now = now_unix_ms();
  auto reading = rt::run_blocking([&]() -> Result<std::vector<KeptTask>> {
    return core->with_db([&](sqlite::Database& db) -> Result<std::vector<KeptTask>> {
      auto st = db.query(
          "SELECT id, agent_id, thread_id, created_at FROM tasks WHERE checkpoint_before IS NOT NULL OR "
          "checkpoint_after IS NOT NULL OR id = ?1 ORDER BY id DESC",
          recorded.value_or(-1));
      if (!st) return fail(st.error().message);
      std::vector<KeptTask> out;
      for (;;) {
        auto row = st->step();
        if (!row) return fail(row.error().message);
        if (!*row) return out;
        out.push_back({st->int64(0), st->text(1), st->opt_int64(2), st->int64(3)});
      }
    });
  });
  auto rows = co_await std::move(reading);
  if (!rows) co_return std::vector<KeptTask>{};
  std::map<std::pair<std::string, std::optional<int64_t>>, int64_t> seen;
  std::vector<KeptTask> chosen;
  for (auto& row : *rows) {
    int64_t n = ++seen[{row.agent_id, row.thread_id}];
    bool old = row.created_at < now - 2'592'000'000;
    if (!old && n <= 50) continue;
    if (agent_id && row.agent_id != *agent_id) continue;
    chosen.push_back(std::move(row));
  }
  co_return chosen;
}

rt::Task<void> forget_task_checkpoints(core::CorePtr core, int64_t task_id) {
  auto clearing = rt::run_blocking([&] {
    core->with_db([&](sqlite::Database& db) {
      (void)db.execute("UPDATE tasks SET checkpoint_before = NULL, checkpoint_after = NULL WHERE id = ?1", task_id);
    });
  });
  (void)co_await std::move(clearing);
}

// One step's environment holds this many tasks' refs to delete; the others wait for the prune.
constexpr std::size_t kDroppedInOneStep = 100;

}  // namespace

rt::Task<void> drop_task_checkpoints(core::CorePtr core, agent::Agent agent, std::optional<int64_t> thread_id,
                                     std::vector<int64_t> task_ids) {
  auto finding = checkpoint_refs_folder(core, agent, thread_id);
  auto folder = co_await std::move(finding);
  if (folder) co_await delete_checkpoint_refs(*folder, agent.id, std::move(task_ids));
}

rt::Task<void> prune_checkpoints(core::CorePtr core, std::optional<std::string> agent_id) {
  auto choosing = tasks_past_keeping(core, std::move(agent_id), std::nullopt);
  const std::vector<KeptTask> chosen = co_await std::move(choosing);
  for (const auto& task : chosen) {
    auto loading = rt::run_blocking([&] { return core::get_agent(*core, task.agent_id); });
    auto agent = co_await std::move(loading);
    std::vector<int64_t> one_task{task.id};
    if (agent && *agent) co_await drop_task_checkpoints(core, std::move(**agent), task.thread_id, std::move(one_task));
    co_await forget_task_checkpoints(core, task.id);
  }
}

rt::Task<Result<Checkpoint>> create_pruning_checkpoint(core::CorePtr core, std::string agent_id, int64_t task_id,
                                                      std::string folder, std::optional<std::vector<std::string>> extra,
                                                      std::string label, CheckpointGate gate) {
  auto choosing = tasks_past_keeping(core, agent_id, task_id);
  const std::vector<KeptTask> past = co_await std::move(choosing);
  std::vector<int64_t> dropped;
  if (!past.empty()) {
    auto loading = rt::run_blocking([&] { return core::get_agent(*core, agent_id); });
    auto agent = co_await std::move(loading);
    for (const auto& task : past) {
      if (!agent || !*agent || dropped.size() == kDroppedInOneStep) break;
      if (task.id == task_id) continue;
      auto finding = checkpoint_refs_folder(core, **agent, task.thread_id);
      auto found = co_await std::move(finding);
      if (found == folder) dropped.push_back(task.id);
    }
  }
  auto making = create_task_checkpoint(std::move(folder), std::move(extra), agent_id, task_id, std::move(label),
                                       checkpoint_index_dir(core->data_dir), dropped, std::move(gate));
  auto made = co_await std::move(making);
  if (made)
    for (int64_t id : dropped) co_await forget_task_checkpoints(core, id);
  co_return made;
}

}  // namespace pellakin::coding_git
