#include "engine/src/task_run/held_sent_task.hpp"

#include <gtest/gtest.h>

#include "base/testing/eventually.hpp"
#include "engine/src/approvals/answers.hpp"
#include "engine/src/approvals/approval_expiry.hpp"
#include "engine/src/approvals/wall.hpp"
#include "engine/src/core/agents.hpp"
#include "engine/src/pipeline/run_slot_check.hpp"
#include "engine/testing/test_engine.hpp"

namespace pellakin::task_run {
namespace {

using pellakin::testing::eventually;

// A run's message judged again as it comes up: by what the sending run reached, stored with the
// task, against what its agent reaches now. Both agents start with the same sandbox; the user
// then switches the receiver's off.
TEST(HeldSentTasks, ATaskComesUpJudgedByWhatItsSendingRunReached) {
  pellakin::testing::TestEngine engine;
  for (const char* id : {"s", "r"}) engine.add_agent(pellakin::testing::AgentSpec{.id = id, .name = id});
  engine.exec("UPDATE agents SET coding_json = '{\"enabled\":true,\"sandbox\":true}'");
  core::Core& core = *engine.core();
  const approvals::RunReach sent = approvals::run_reach(core, *core::get_agent(core, "s"));
  ASSERT_TRUE(approvals::walled(sent));
  auto running = [&](const std::string& prompt, std::optional<run::TaskSender> sender) {
    auto task = engine.locked([&](sqlite::Database& db) {
      return run::insert_task(db, "r", prompt, std::nullopt, std::nullopt, std::nullopt, false, sender);
    });
    EXPECT_TRUE(task) << task.error();
    engine.exec_args("UPDATE tasks SET status = 'running' WHERE id = ?1", task->id);
    task->status = "running";
    return *task;
  };
  auto field = [&](const char* column, int64_t id) {
    return engine.scalar(std::string("SELECT IFNULL(") + column + ", '-') FROM tasks WHERE id = ?1", id);
  };
  const run::TaskSender from_s{"s", sent.grants};
  EXPECT_FALSE(hold_sent_task(core, running("same walls", from_s)));

  engine.exec("UPDATE agents SET coding_json = '{\"enabled\":true,\"sandbox\":false}' WHERE id = 'r'");
  // The user's own task and one of an older file keep no sender: they run as they always did.
  EXPECT_FALSE(hold_sent_task(core, running("the user's own", std::nullopt)));
  const run::Task allowed = running("[from s] run this", from_s);
  const run::Task denied = running("[from gone] run that", run::TaskSender{"gone", sent.grants});
  ASSERT_TRUE(hold_sent_task(core, allowed));
  ASSERT_TRUE(hold_sent_task(core, denied));
  auto approvals = approvals::list_approvals(core, std::string("r"), std::nullopt);
  ASSERT_TRUE(approvals && approvals->size() == 2u);
  // Newest first.
  EXPECT_EQ((*approvals)[1].title, "s asks to start r's turn");
  EXPECT_EQ((*approvals)[1].detail, "[from s] run this");
  EXPECT_EQ((*approvals)[0].title, "A removed agent asks to start r's turn");
  for (const auto& [task, approval] : {std::pair{allowed.id, (*approvals)[1].id}, {denied.id, (*approvals)[0].id}}) {
    EXPECT_EQ(field("status", task), "queued");
    EXPECT_EQ(field("held_for", task), std::to_string(approval));
  }
  // Held tasks are passed over by the claim; the queue goes on behind them.
  engine.exec("UPDATE tasks SET status = 'done' WHERE status = 'running'");
  const int64_t behind = running("behind", std::nullopt).id;
  engine.exec_args("UPDATE tasks SET status = 'queued' WHERE id = ?1", behind);
  EXPECT_EQ(engine.scalar(pipeline::next_queued_task_sql(), "r", 6), std::to_string(behind));

  ASSERT_TRUE(approvals::answer_approval_row(core, (*approvals)[1].id, "allow", std::nullopt, false));
  ASSERT_TRUE(approvals::answer_approval_row(core, (*approvals)[0].id, "deny", std::nullopt, false));
  ASSERT_TRUE(eventually([&] { return field("held_for", allowed.id) == "-" && field("status", denied.id) == "cancelled"; }));
  EXPECT_EQ(field("status", allowed.id), "queued");
  // What the owner allowed is what it may reach now: it runs, and is judged again only if the
  // receiver's reach grows further.
  EXPECT_EQ(field("sender_reach", allowed.id),
            std::to_string(sent.grants | approvals::run_reach(core, *core::get_agent(core, "r")).grants));
  engine.exec_args("UPDATE tasks SET status = 'running' WHERE id = ?1", allowed.id);
  EXPECT_FALSE(hold_sent_task(core, allowed));

  // An approval the engine withdraws (its stop, a stop of that chat) leaves the task queued, to
  // be judged and asked again when it next comes up.
  const run::Task withdrawn = running("[from s] and this", from_s);
  ASSERT_TRUE(hold_sent_task(core, withdrawn));
  EXPECT_NE(field("held_for", withdrawn.id), "-");
  approvals::expire_approvals(core, approvals::ApprovalFilter::every());
  ASSERT_TRUE(eventually([&] { return field("held_for", withdrawn.id) == "-"; }));
  EXPECT_EQ(field("status", withdrawn.id), "queued");
}

}  // namespace
}  // namespace pellakin::task_run
