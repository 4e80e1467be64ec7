#include "engine/src/core/effects.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testing/temp_dir.hpp"
#include "engine/src/approvals/approval_expiry.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/db/open.hpp"

namespace pellakin::core {
namespace {

struct TaskCleanup : ::testing::Test {
  testing::TempDir dir;
  Core core;
  std::vector<std::pair<std::string, Json>> sunk;
  TaskCleanup() {
    approvals::install_approval_hooks();
    auto db = db::open_database(dir / "pellakin.sqlite3");
    EXPECT_TRUE(db) << db.error().message;
    core.db = std::move(*db);
    core.data_dir = dir.path();
    core.event_sink = [this](std::string_view n, const Json& p) { sunk.emplace_back(std::string(n), p); };
    EXPECT_TRUE(core.db.exec(
        "INSERT INTO agents (id, name, provider, workspace, full_access, status, created_at) VALUES "
        "('a', 'A', 'claude', '/w', 0, 'idle', 1), ('b', 'B', 'claude', '/w', 0, 'idle', 2);"
        "INSERT INTO threads (id, agent_id, title, title_source, created_at, updated_at) VALUES (1, 'a', 't', 'user', "
        "1, 1), (2, 'a', 'u', 'user', 1, 1);"
        "INSERT INTO tasks (id, agent_id, prompt, status, created_at, thread_id) VALUES (10, 'a', 'p', 'done', 1, 1), "
        "(11, 'a', 'p', 'done', 1, NULL);"
        "INSERT INTO approvals (id, agent_id, thread_id, kind, title, detail, created_at) VALUES "
        "(1, 'a', 1, 'command', 't', 'd', 1), (2, 'a', 1, 'command', 't', 'd', 1), (3, 'a', 2, 'command', 't', 'd', "
        "1), (4, 'b', 1, 'command', 't', 'd', 1), (5, 'a', NULL, 'command', 't', 'd', 1);"
        "INSERT INTO workflows (id, name, version, nodes_json, edges_json, created_at, updated_at) VALUES (1, 'w', 1, "
        "'[]', '[]', 1, 1);"
        "INSERT INTO workflow_runs (id, workflow_id, workflow_version, status, input, created_at, name, nodes_json, "
        "edges_json) VALUES (1, 1, 1, 'waiting', '', 1, 'w', '[]', '[]');"
        "INSERT INTO workflow_steps (run_id, node_id, status, approval_id) VALUES (1, 'n', 'waiting', 2);"));
  }
  std::string statuses() {
    auto st = core.db.prepare("SELECT group_concat(id || ':' || status, ' ') FROM (SELECT * FROM approvals ORDER BY id)");
    EXPECT_TRUE(st && *st->step());
    return st->text(0);
  }
  process::Child sleeper() {
    process::Command c("/bin/sleep");
    c.arg("60").std_in(process::Stdio::null);
    auto child = c.spawn();
    EXPECT_TRUE(child.has_value());
    return std::move(*child);
  }
};

TEST_F(TaskCleanup, KillsTheChatsKeptAliveProgramsAndExpiresItsApprovalsWhenTheTurnHadASignal) {
  auto [tx, rx] = one_shot<Json>();
  core.live_turns.with([&](auto& m) { m[10].signal = std::move(tx); });
  auto [waiter_tx, waiter_rx] = one_shot<ApprovalOutcome>();
  core.approval_waiters.with([&](auto& m) { m[1] = std::move(waiter_tx); });
  {
    std::lock_guard lock(core.warm_processes->mutex);
    auto& e = core.warm_processes->entries;
    e.emplace(WarmProcessKey("a", 1), WarmProcess{sleeper()});
    e.emplace(WarmProcessKey("a", std::nullopt), WarmProcess{sleeper()});
    e.emplace(WarmProcessKey("b", 1), WarmProcess{sleeper()});
  }
  ASSERT_TRUE(end_task_cleanup(core, 10).has_value());

  // Only the same agent's program of the same chat is gone.
  std::vector<WarmProcessKey> left;
  for (auto& [k, v] : core.warm_processes->entries) left.push_back(k);
  EXPECT_EQ(left, (std::vector<WarmProcessKey>{{"a", std::nullopt}, {"b", 1}}));
  // The signal was closed, the entry stays.
  EXPECT_EQ(rx.recv_blocking(), std::nullopt);
  EXPECT_TRUE(core.live_turns.with([](auto& m) { return m.count(10) == 1 && !m[10].signal; }));
  // Approval 2 belongs to a workflow step; 3 is another chat, 4 another agent, 5 no chat.
  EXPECT_EQ(statuses(), "1:expired 2:pending 3:pending 4:pending 5:pending");
  EXPECT_EQ(waiter_rx.recv_blocking(), (ApprovalOutcome{ApprovalOutcome::Kind::closed, {}}));
  // The approval, then its agent once (its pending count changed).
  ASSERT_EQ(sunk.size(), 2u);
  EXPECT_EQ(sunk[0].first, "agent://approval");
  EXPECT_EQ(sunk[0].second["status"], "expired");
  EXPECT_EQ(sunk[0].second["id"], 1);
  EXPECT_EQ(sunk[0].second["options"], Json::array());
  EXPECT_EQ(sunk[1].first, "agent://agent");
  EXPECT_EQ(sunk[1].second["id"], "a");
}

TEST_F(TaskCleanup, WithoutASignalNoApprovalIsTouchedAndAChatlessTaskMatchesChatlessPrograms) {
  {
    std::lock_guard lock(core.warm_processes->mutex);
    auto& e = core.warm_processes->entries;
    e.emplace(WarmProcessKey("a", 1), WarmProcess{sleeper()});
    e.emplace(WarmProcessKey("a", std::nullopt), WarmProcess{sleeper()});
  }
  ASSERT_TRUE(end_task_cleanup(core, 11).has_value());
  std::vector<WarmProcessKey> left;
  for (auto& [k, v] : core.warm_processes->entries) left.push_back(k);
  EXPECT_EQ(left, (std::vector<WarmProcessKey>{{"a", 1}}));
  EXPECT_EQ(statuses(), "1:pending 2:pending 3:pending 4:pending 5:pending");
  EXPECT_TRUE(sunk.empty());

  auto missing = end_task_cleanup(core, 999);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Task not found");
}

TEST_F(TaskCleanup, ExpiringWithAFilterChangesOnlyMatchingPendingRows) {
  auto expired = approvals::expire_approvals(core, approvals::ApprovalFilter::of_agent("b"));
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired[0].id, 4);
  EXPECT_EQ(statuses(), "1:pending 2:pending 3:pending 4:expired 5:pending");
  EXPECT_TRUE(approvals::expire_approvals(core, approvals::ApprovalFilter::of_agent("b")).empty());
  EXPECT_EQ(approvals::expire_approvals(core, approvals::ApprovalFilter::approval(3)).size(), 1u);
  EXPECT_EQ(approvals::expire_approvals(core, approvals::ApprovalFilter::every()).size(), 3u);
}

}  // namespace
}  // namespace pellakin::core
