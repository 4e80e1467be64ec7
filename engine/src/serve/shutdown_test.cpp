#include "engine/src/serve/shutdown.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <nlohmann/json.hpp>

#include "base/process/process.hpp"
#include "base/testing/process_group.hpp"
#include "engine/testing/test_engine.hpp"

namespace pellakin::serve {
namespace {

// SIGKILL reaches the members a moment after kill() returns; wait for it (bounded).
int live_members_after_kill(pid_t pgid) {
  int n = testing::live_in_group(pgid);
  for (int i = 0; i < 500 && n > 0; ++i) {
    ::usleep(10000);
    n = testing::live_in_group(pgid);
  }
  return n;
}

// A shell in a group of its own with a grandchild in that group.
process::Child group_with_grandchild() {
  process::Command command("/bin/sh");
  command.arg("-c").arg("sleep 60 & wait");
  command.new_process_group(true);
  auto child = command.spawn();
  EXPECT_TRUE(child) << child.error();
  for (int i = 0; i < 500 && testing::live_in_group(child->pgid()) < 2; ++i) ::usleep(10000);
  EXPECT_EQ(testing::live_in_group(child->pgid()), 2);
  return std::move(*child);
}

TEST(Shutdown, EndsEveryRegisteredChildAndExpiresPendingApprovals) {
  pellakin::testing::TestEngine engine;
  auto& core = *engine.core();
  engine.add_agent("a1");
  engine.exec(
      "INSERT INTO approvals (agent_id, kind, title, detail, created_at) VALUES ('a1', 'command', 't', 'd', 1);"
      "INSERT INTO approvals (agent_id, kind, title, detail, status, created_at, resolved_at)"
      " VALUES ('a1', 'command', 't', 'd', 'allowed', 1, 2)");

  process::Child warm = group_with_grandchild();
  const pid_t warm_group = warm.pgid();
  {
    std::lock_guard lock(core.warm_processes->mutex);
    core.warm_processes->entries.emplace(core::WarmProcessKey{"a1", std::nullopt}, core::WarmProcess{std::move(warm)});
  }
  process::Child one_shot = group_with_grandchild();
  core.one_shot_children.with([&](auto& children) { children["task-1"] = one_shot.pgid(); });
  process::Command awake_command("/bin/sh");
  awake_command.arg("-c").arg("exec sleep 60");
  auto awake = awake_command.spawn();
  ASSERT_TRUE(awake) << awake.error();
  const pid_t awake_pid = awake->pid();
  core.keep_awake.child.with([&](auto& slot) { slot = std::move(*awake); });

  shutdown_activity(core);

  EXPECT_TRUE(core.warm_processes->entries.empty());
  EXPECT_FALSE(core.keep_awake.child.with([](auto& slot) { return slot.has_value(); }));
  EXPECT_EQ(live_members_after_kill(warm_group), 0);
  EXPECT_EQ(live_members_after_kill(one_shot.pgid()), 0);
  (void)one_shot.wait();  // the one-shot child's own guard reaps it
  // The keep-awake program is killed and reaped.
  EXPECT_EQ(::kill(awake_pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);

  auto statuses = core.with_db([](sqlite::Database& db) {
    std::string out;
    auto st = db.prepare("SELECT status, resolved_at IS NOT NULL FROM approvals ORDER BY id").value();
    while (st.step().value()) out += st.text(0) + (st.int64(1) ? "+" : "-") + " ";
    return out;
  });
  EXPECT_EQ(statuses, "expired+ allowed+ ");

  // A second stop finds nothing left and does not fail.
  shutdown_activity(core);
  EXPECT_TRUE(core.warm_processes->entries.empty());
}

}  // namespace
}  // namespace pellakin::serve
