#include "engine/src/connector_sync/remote_run_start.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/src/computer/service_confirmation.hpp"
#include "engine/testing/git_repo.hpp"
#include "engine/testing/test_engine.hpp"

namespace pellakin::connector {
namespace {

constexpr const char* kServiceTask = "6f1c2b9e-3a4d-4e5f-9a8b-7c6d5e4f3a2b";

// Coding agents of the service in worktree mode: a1 over a real repository, a2 over a folder
// without git.
class WorktreeTaskChats : public ::testing::Test {
 protected:
  WorktreeTaskChats() {
    auto repo = testing::make_repo(engine.dir().path() / "ws");
    auto plain = engine.dir().path() / "plain";
    std::filesystem::create_directories(plain);
    for (auto [id, folder] : {std::pair{"a1", repo}, std::pair{"a2", plain}}) {
      engine.add_agent(id);
      engine.exec_args("UPDATE agents SET workspace = ?2, coding_json = ?3 WHERE id = ?1", std::string(id), folder.string(),
                       std::string(R"({"enabled":true,"workspaceMode":"worktree","setupAsync":false})"));
      engine.exec_args("INSERT INTO connector_agents (remote_id, local_id, revision, updated_at, kind) "
                       "VALUES (?1, ?2, 1, 1, 'coding')",
                       "r" + std::string(id), std::string(id));
    }
    auto sink = std::make_shared<const LogSink>([this](std::string_view line) { log.emplace_back(line); });
    state = std::make_unique<ConnectorState>(new_connector_state(engine.core(), nullptr, "tok-unit-77", sink));
    state->lease_seconds = 600;
  }
  void hand(std::string_view id, std::string_view agent, int attempt = 1) {
    auto runs = read_remote_runs(*json::parse(fmt::format(
        R"([{{"id":"{}","agent_id":"{}","prompt":"fix it","task_id":"{}","attempt":{}}}])", id, agent, kServiceTask, attempt)));
    state->last_answer_ms = state->clocks.wall() - since_answer_ms;
    rt::block_on(start_remote_runs(*state, std::move(*runs)));
  }
  std::string thread_of(std::string_view run) {
    return engine.scalar(fmt::format(
        "SELECT COALESCE(t.thread_id, 'main') FROM connector_runs c JOIN tasks t ON t.id = c.local_task_id "
        "WHERE c.remote_id = '{}'",
        run));
  }
  bool noted(std::string_view line) const { return std::ranges::count(log, std::string(line)) == 1; }

  testing::TestEngine engine;
  std::vector<std::string> log;
  std::unique_ptr<ConnectorState> state;
  int64_t since_answer_ms = 0;
};

TEST_F(WorktreeTaskChats, AServiceTaskGetsItsOwnWorktreeChatAndKeepsIt) {
  hand("r1", "ra1");
  auto thread = thread_of("r1");
  ASSERT_NE(thread, "main") << (log.empty() ? "" : log.back());
  EXPECT_EQ(engine.scalar("SELECT title || '|' || workspace_state FROM threads WHERE id = " + thread), "Task: fix it|ready");
  EXPECT_EQ(engine.scalar(fmt::format("SELECT thread_id FROM connector_task_threads WHERE task_id = '{}'", kServiceTask)),
            thread);
  hand("r2", "ra1");
  EXPECT_EQ(thread_of("r2"), thread);
}

TEST_F(WorktreeTaskChats, TooLittleLeaseOrAFailedWorktreeSendTheRunToTheMainChat) {
  since_answer_ms = 160'000;  // 300 s of the 600 s lease minus 160 s is less than 150 s
  hand("r3", "ra1");
  EXPECT_EQ(thread_of("r3"), "main");
  EXPECT_TRUE(noted("connector: task chat for run r3: no time left in this round, so it runs in the main chat"));

  since_answer_ms = 0;
  hand("r4", "ra2");
  EXPECT_EQ(thread_of("r4"), "main");
  EXPECT_EQ(engine.scalar("SELECT COUNT(*) FROM threads WHERE agent_id = 'a2'"), "0");  // the new chat went again
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "connector: task chat for run r4: The project folder is not a git repository");
}

TEST_F(WorktreeTaskChats, ARestartedRunTakesTheScreenFromItsOldTaskAndForgetsItsMarks) {
  hand("r5", "ra2");
  const int64_t old_task = std::stoll(engine.scalar("SELECT local_task_id FROM connector_runs WHERE remote_id = 'r5'"));
  {
    auto logs = engine.core()->computer.run_logs;
    std::lock_guard lock(logs->mutex);
    logs->by_task[old_task].run_id = "r5";
  }
  computer::refuse_computer_for_task(*engine.core(), 99'999, "not a run");  // no entry: nothing recorded
  ASSERT_EQ(computer::service_run_refusal(*engine.core(), 99'999), std::nullopt);
  auto stopped_task = [&] {
    return computer::with_agent_state(*engine.core(), "a2", [](computer::AgentComputerState& s) { return s.stopped_task; });
  };
  ASSERT_EQ(stopped_task(), std::nullopt);

  hand("r5", "ra2", 2);
  const int64_t new_task = std::stoll(engine.scalar("SELECT local_task_id FROM connector_runs WHERE remote_id = 'r5'"));
  EXPECT_NE(new_task, old_task);
  // The old task's computer use was stopped, and nothing of it is kept.
  EXPECT_EQ(stopped_task(), old_task);
  EXPECT_EQ(computer::service_run_refusal(*engine.core(), old_task), std::nullopt);
  EXPECT_EQ(computer::computer_available_check(*engine.core(), old_task),
            "Refused: this run may not use the computer");
}

// A run whose record cannot be written gets no task either: a task without its record would run
// unreported, and the next sync, which hands the run again, would start it twice.
TEST_F(WorktreeTaskChats, ARunIsQueuedOnlyTogetherWithItsRecord) {
  engine.exec("CREATE TRIGGER no_run_rows BEFORE INSERT ON connector_runs BEGIN SELECT RAISE(ABORT, 'disk is full'); END");
  hand("r6", "ra2");
  hand("r6", "ra2");
  EXPECT_EQ(engine.scalar("SELECT COUNT(*) FROM tasks"), "0");
  EXPECT_EQ(engine.scalar("SELECT COUNT(*) FROM messages"), "0");
  engine.exec("DROP TRIGGER no_run_rows");
  hand("r6", "ra2");
  hand("r6", "ra2");
  EXPECT_EQ(engine.scalar("SELECT COUNT(*) FROM tasks"), "1");
  EXPECT_EQ(engine.scalar("SELECT local_task_id FROM connector_runs WHERE remote_id = 'r6'"),
            engine.scalar("SELECT id FROM tasks"));
}

}  // namespace
}  // namespace pellakin::connector
