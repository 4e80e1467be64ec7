// Working one chat end to end: `pellakin serve` with the scripted `claude`, driven through /rpc
// with a paired device's token: sending into a coding chat's worktree, steering a running turn,
// paging through tasks and messages, a task's subagents, todos and timings, and side questions.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "base/crypto/base64.hpp"
#include "base/json/json.hpp"
#include "base/testing/process_group.hpp"
#include "engine/testing/claude_serve.hpp"
#include "engine/testing/event_stream.hpp"
#include "engine/testing/git_repo.hpp"

namespace pellakin::e2e {
namespace {

using namespace pellakin::testing;
using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

std::string task_status_of(ClaudeServe& road, int64_t task) { return road.task_status(task); }

// The fake logged that many lines of its standard input.
bool wait_stdin_lines(ClaudeServe& road, std::size_t count) {
  for (int i = 0; i < 3000; ++i) {
    std::size_t seen = 0;
    for (const auto& rec : road.fake_log()) seen += rec.contains("stdin") ? 1 : 0;
    if (seen >= count) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// send_message into a coding chat

TEST(ChatSend, AFreshWorktreeChatGetsItsWorktreeBeforeItsFirstMessageAndBrokenOnesRefuse) {
  ClaudeServe road(R"({"steps": [{"text": "ok"}, {"done": {}}]})");
  ASSERT_TRUE(road.ready()) << road.why();
  std::string agent = road.add_agent("Mia");
  auto repo = make_repo(road.folder("ws-Mia"));
  ASSERT_TRUE(road.rpc("set_agent_coding", Json{{"agentId", agent},
                                                {"coding", {{"enabled", true}, {"workspaceMode", "worktree"}}}}));
  auto thread = road.rpc("create_thread", Json{{"agentId", agent}, {"title", "Fix login"}});
  ASSERT_TRUE(thread);
  int64_t tid = (*thread)["id"].get<int64_t>();
  EventStream events(road.port(), road.token());
  ASSERT_TRUE(events.wait_open());

  auto task = road.rpc("send_message", Json{{"agentId", agent}, {"content", "make it work"}, {"threadId", tid}});
  ASSERT_TRUE(task) << road.rpc_error("send_message", Json{{"agentId", agent}, {"content", "x"}, {"threadId", tid}});
  const int64_t queued = (*task)["id"].get<int64_t>();
  {
    auto db = road.db();
    auto st = db.query_value<std::string>("SELECT workspace_state FROM threads WHERE id = ?1", tid);
    EXPECT_EQ(st.value().value_or(""), "ready");
    auto path = db.query_value<std::string>("SELECT worktree_path FROM threads WHERE id = ?1", tid);
    ASSERT_TRUE(path.value());
    EXPECT_TRUE(stdfs::is_directory(**path));
  }
  // The worktree was announced ready before the task was.
  int ready_at = -1, task_at = -1;
  ASSERT_TRUE(events.read_until([&](const EventStream::Event& e) {
    int at = static_cast<int>(events.events.size()) - 1;
    if (e.name == "thread://workspace" && e.data.value("threadId", int64_t(-1)) == tid &&
        e.data["workspace"].value("state", "") == "ready" && ready_at < 0)
      ready_at = at;
    if (e.name == "agent://task" && e.data.value("id", int64_t(-1)) == queued && task_at < 0) task_at = at;
    return ready_at >= 0 && task_at >= 0;
  }));
  EXPECT_LT(ready_at, task_at);
  road.wait_task_end(queued);

  // A broken worktree without a stored error: refused, nothing stored.
  const int64_t messages_before = road.sql_value("SELECT COUNT(*) FROM messages");
  road.sql_exec("UPDATE threads SET workspace_state = 'failed', workspace_error = NULL WHERE id = " + std::to_string(tid));
  EXPECT_EQ(road.rpc_error("send_message", Json{{"agentId", agent}, {"content", "again"}, {"threadId", tid}}),
            "The worktree failed: unknown error. Retry it or use the project folder");
  road.sql_exec("UPDATE threads SET workspace_state = 'creating' WHERE id = " + std::to_string(tid));
  EXPECT_EQ(road.rpc_error("send_message", Json{{"agentId", agent}, {"content", "again"}, {"threadId", tid}}),
            "The worktree is being created; try again in a moment");
  // Attachment ids must be a list of integers.
  std::string wrong = road.rpc_error("send_message", Json{{"agentId", agent}, {"content", "hi"}, {"attachmentIds", "7"}});
  EXPECT_TRUE(wrong.starts_with("invalid args `attachmentIds` for command `send_message`: ")) << wrong;
  EXPECT_EQ(road.sql_value("SELECT COUNT(*) FROM messages"), messages_before);
}

// ---------------------------------------------------------------------------------------------
// steer_message

TEST(ChatSteer, ASteerReachesTheRunningProgramAsOneUserLine) {
  ClaudeServe road(R"({"steps": [{"text": "working"}, {"wait_input": 2}, {"text": "noted"}, {"done": {}}]})");
  ASSERT_TRUE(road.ready()) << road.why();
  std::string agent = road.add_agent("Ada");

  // Nothing runs: the steer is queued as a task of its own.
  auto idle = road.rpc("steer_message", Json{{"agentId", agent}, {"content", "first thing"}});
  ASSERT_TRUE(idle);
  EXPECT_EQ(*idle, Json("queued"));
  int64_t running = road.wait_running(agent);
  ASSERT_GT(running, 0);
  ASSERT_TRUE(wait_stdin_lines(road, 1)) << road.fake_log_text();

  auto steered = road.rpc("steer_message", Json{{"agentId", agent}, {"content", "also check the tests"}});
  ASSERT_TRUE(steered);
  EXPECT_EQ(*steered, Json("steered"));
  EXPECT_EQ(road.wait_task_end(running), "done");
  std::vector<std::string> inputs;
  for (const auto& rec : road.fake_log())
    if (rec.contains("stdin")) inputs.push_back(rec["stdin"].get<std::string>());
  ASSERT_EQ(inputs.size(), 2u) << road.fake_log_text();
  EXPECT_EQ(inputs[1],
            R"({"message":{"content":[{"text":"also check the tests","type":"text"}],"role":"user"},)"
            R"("parent_tool_use_id":null,"type":"user"})");
  EXPECT_EQ(road.sql_value("SELECT COUNT(*) FROM messages WHERE role = 'user' AND content = 'also check the tests'"), 1);
  EXPECT_EQ(road.sql_value("SELECT COUNT(*) FROM messages WHERE role = 'user' AND content = 'first thing'"), 1);
  EXPECT_EQ(road.sql_value("SELECT COUNT(*) FROM tasks"), 1);
  EXPECT_EQ(road.rpc_error("steer_message", Json{{"agentId", agent}, {"content", "  "}}), "content must not be blank");
}

TEST(ChatSteer, AProgramThatStopsReadingGetsTheSteerQueuedAndEveryLaterOneToo) {
  TempDir marks;
  const std::string release = (marks / "release").string();
  ClaudeServe road(R"({"runs": [{"read_lines": 1, "steps": [{"text": "working"}, {"wait_file": ")" + release +
                   R"("}, {"done": {}}]}]})");
  ASSERT_TRUE(road.ready()) << road.why();
  std::string agent = road.add_agent("Bo");
  int64_t first = road.send(agent, "start");
  ASSERT_GT(first, 0);
  ASSERT_EQ(road.wait_running(agent), first);
  ASSERT_TRUE(road.wait_fake_record("stdin_stopped")) << road.fake_log_text();

  // More than the pipe holds: the write cannot end within its limit.
  const std::string big(100 * 1024, 'x');
  auto late = road.rpc("steer_message", Json{{"agentId", agent}, {"content", big}});
  ASSERT_TRUE(late);
  EXPECT_EQ(*late, Json("queued"));
  auto after = road.rpc("steer_message", Json{{"agentId", agent}, {"content", "one more"}});
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, Json("queued"));
  EXPECT_EQ(task_status_of(road, first), "running");
  EXPECT_EQ(road.sql_value("SELECT COUNT(*) FROM messages WHERE role = 'user' AND content = 'one more'"), 1);
  EXPECT_EQ(road.sql_value("SELECT COUNT(*) FROM messages WHERE role = 'user' AND length(content) = 102400"), 1);
  // Each queued steer's task took its stored message; no second copy was made.
  EXPECT_EQ(road.sql_value("SELECT COUNT(*) FROM tasks WHERE id > " + std::to_string(first) +
                                 " AND id IN (SELECT task_id FROM messages WHERE role = 'user')"),
            2);
  // Its task refused too: the sender hears why, and the chat keeps no copy of a text that went
  // nowhere, so a resend shows once.
  road.sql_exec("CREATE TRIGGER refuse_task BEFORE INSERT ON tasks WHEN NEW.prompt = 'went nowhere' "
                "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
  EXPECT_EQ(road.rpc_error("steer_message", Json{{"agentId", agent}, {"content", "went nowhere"}}), "disk I/O error");
  road.sql_exec("DROP TRIGGER refuse_task");
  EXPECT_EQ(road.sql_value("SELECT COUNT(*) FROM messages WHERE content = 'went nowhere'"), 0);
  auto again = road.rpc("steer_message", Json{{"agentId", agent}, {"content", "went nowhere"}});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, Json("queued"));
  EXPECT_EQ(road.sql_value("SELECT COUNT(*) FROM messages WHERE content = 'went nowhere'"), 1);
  EXPECT_EQ(road.sql_value("SELECT COUNT(*) FROM messages m JOIN tasks t ON t.id = m.task_id WHERE "
                           "m.content = 'went nowhere' AND t.status = 'queued'"),
            1);
  std::ofstream(release) << "go";
  EXPECT_EQ(road.wait_task_end(first), "done");
}

// ---------------------------------------------------------------------------------------------
// send_now

// The running tasks of the agent, in id order.
std::vector<int64_t> running_tasks(ClaudeServe& road, const std::string& agent) {
  auto db = road.db();
  auto st = db.query("SELECT id FROM tasks WHERE agent_id = ?1 AND status = 'running' ORDER BY id", agent);
  std::vector<int64_t> ids;
  while (st && st->step().value_or(false)) ids.push_back(st->int64(0));
  return ids;
}

// Until the agent has that many running tasks (a guard, not a time assertion).
bool wait_running_count(ClaudeServe& road, const std::string& agent, std::size_t count) {
  for (int i = 0; i < 3000; ++i) {
    if (running_tasks(road, agent).size() == count) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(ChatSendNow, AWaitingPromptIsSteeredIntoItsChatsTurnAndAnIdleAgentTakesItNext) {
  ClaudeServe road(R"({"steps": [{"text": "working"}, {"wait_input": 2}, {"text": "noted"}, {"done": {}}]})");
  ASSERT_TRUE(road.ready()) << road.why();
  std::string agent = road.add_agent("Ada");
  int64_t first = road.send(agent, "start");
  ASSERT_EQ(road.wait_running(agent), first);
  ASSERT_TRUE(wait_stdin_lines(road, 1)) << road.fake_log_text();
  // The main chat is busy: this one waits.
  int64_t waiting = road.send(agent, "and the docs");
  ASSERT_GT(waiting, 0);
  EXPECT_EQ(task_status_of(road, waiting), "queued");

  auto steered = road.rpc("send_now", Json{{"agentId", agent}, {"taskId", waiting}});
  ASSERT_TRUE(steered) << road.rpc_error("send_now", Json{{"agentId", agent}, {"taskId", waiting}});
  EXPECT_EQ(*steered, Json("steered"));
  EXPECT_EQ(task_status_of(road, waiting), "cancelled");
  EXPECT_EQ(road.wait_task_end(first), "done");
  std::vector<std::string> inputs;
  for (const auto& rec : road.fake_log())
    if (rec.contains("stdin")) inputs.push_back(rec["stdin"].get<std::string>());
  ASSERT_EQ(inputs.size(), 2u) << road.fake_log_text();
  EXPECT_EQ(inputs[1], R"({"message":{"content":[{"text":"and the docs","type":"text"}],"role":"user"},)"
                       R"("parent_tool_use_id":null,"type":"user"})");

  for (int64_t gone : {first, waiting, int64_t(9999)})
    EXPECT_EQ(road.rpc_error("send_now", Json{{"agentId", agent}, {"taskId", gone}}), "Task is not queued") << gone;
  EXPECT_EQ(road.rpc_error("send_now", Json{{"agentId", "nobody"}, {"taskId", first}}), "agent not found");
  // Emptying a chat is for the computer itself, not for a paired device.
  Json refused = road.rpc_reply("delete_history", Json{{"agentId", agent}});
  EXPECT_EQ(refused.value("error", ""), "Not allowed remotely") << json::write(refused);
  EXPECT_FALSE(refused.value("ok", false));

  // Nothing runs: a free slot takes it next. A row written by hand wakes no run loop, so it is
  // still waiting when the command looks.
  int64_t idle = 0;
  {
    auto db = road.db();
    ASSERT_TRUE(db.execute("INSERT INTO tasks (agent_id, prompt, status, created_at) VALUES (?1, 'later', 'queued', 1)",
                           agent));
    idle = db.last_insert_rowid();
  }
  auto next = road.rpc("send_now", Json{{"agentId", agent}, {"taskId", idle}});
  ASSERT_TRUE(next) << road.rpc_error("send_now", Json{{"agentId", agent}, {"taskId", idle}});
  EXPECT_EQ(*next, Json("next"));
}

// Under a file-size limit (set in the engine's process before it starts) an attachment larger
// than the limit is refused with the system's error, its partial file removed, and the engine
// serves on: the limit's signal does not end it.
TEST(ChatAttachments, AFileSizeLimitRefusesTheAttachmentAndTheEngineServesOn) {
  TempDir wrapper;
  const auto program = wrapper.write("limited-engine", "#!/bin/sh\nexec prlimit --fsize=3000000 " +
                                                           std::string(engine_bin()) + " \"$@\"\n", 0755);
  ClaudeServe road(R"({"steps": [{"text": "fine"}, {"done": {}}]})", {}, program.string());
  ASSERT_TRUE(road.ready()) << road.why();
  std::string agent = road.add_agent("Lim");
  ASSERT_FALSE(agent.empty());
  const std::string big(4 * 1024 * 1024, 'x');
  EXPECT_EQ(road.rpc_error("stage_attachment", Json{{"agentId", agent}, {"name", "big.txt"}, {"mime", "text/plain"},
                                                    {"dataBase64", crypto::base64_encode(big)}}),
            "File too large");
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(road.data() / "attachments", ec))
    EXPECT_FALSE(entry.is_regular_file()) << entry.path();
  EXPECT_EQ(road.sql_value("SELECT COUNT(*) FROM attachments"), 0);
  // Still serving: a small one is taken.
  EXPECT_TRUE(road.rpc("stage_attachment", Json{{"agentId", agent}, {"name", "small.txt"}, {"mime", "text/plain"},
                                                {"dataBase64", "aGVsbG8="}}));
}

TEST(ChatSendNow, APromptWithAnAttachmentStopsTheRunInItsWayAndStartsNext) {
  TempDir marks;
  const std::string release = (marks / "release").string();
  ClaudeServe road(R"({"runs": [{"steps": [{"text": "working"}, {"wait_file": ")" + release +
                   R"("}, {"done": {}}]}, {"steps": [{"text": "looked at it"}, {"done": {}}]}]})");
  ASSERT_TRUE(road.ready()) << road.why();
  std::string agent = road.add_agent("Bo");
  int64_t first = road.send(agent, "start");
  ASSERT_EQ(road.wait_running(agent), first);
  ASSERT_TRUE(wait_stdin_lines(road, 1)) << road.fake_log_text();  // the first run's program took its scenario
  auto staged = road.rpc("stage_attachment", Json{{"agentId", agent}, {"name", "shot.txt"}, {"mime", "text/plain"},
                                                  {"dataBase64", "aGVsbG8="}});
  ASSERT_TRUE(staged);
  auto queued = road.rpc("send_message", Json{{"agentId", agent}, {"content", "see this"},
                                              {"attachmentIds", Json::array({(*staged)["id"]})}});
  ASSERT_TRUE(queued);
  const int64_t waiting = (*queued)["id"].get<int64_t>();

  auto stopped = road.rpc("send_now", Json{{"agentId", agent}, {"taskId", waiting}});
  ASSERT_TRUE(stopped) << road.rpc_error("send_now", Json{{"agentId", agent}, {"taskId", waiting}});
  EXPECT_EQ(*stopped, Json("stopped"));
  EXPECT_EQ(road.wait_task_end(first), "cancelled");
  EXPECT_EQ(road.wait_task_end(waiting), "done") << road.fake_log_text();
  // A stop is no failure of the program: the stopped run posts nothing of its own.
  EXPECT_EQ(road.sql_value("SELECT COUNT(*) FROM messages WHERE role = 'system'"), 0);
  // Never steered: the prompt reached only the run it started itself.
  std::size_t inputs = 0;
  for (const auto& rec : road.fake_log()) inputs += rec.contains("stdin") && rec["stdin"].get<std::string>().find("see this") != std::string::npos;
  EXPECT_EQ(inputs, 1u) << road.fake_log_text();
  std::ofstream(release) << "go";
}

TEST(ChatSendNow, WithEverySlotBusyElsewhereTheOldestRunsChatIsStopped) {
  TempDir marks;
  const std::string release = (marks / "release").string();
  ClaudeServe road(R"({"steps": [{"text": "working"}, {"wait_file": ")" + release + R"("}, {"done": {}}]})");
  ASSERT_TRUE(road.ready()) << road.why();
  std::string agent = road.add_agent("Cy");
  make_repo(road.folder("ws-Cy"));
  // Without the sandbox: three sandboxes set up at the same moment now and then fail to bind a
  // run's MCP file, a fault of their own that this case is not about.
  ASSERT_TRUE(road.rpc("set_agent_coding",
                       Json{{"agentId", agent},
                            {"coding",
                             {{"enabled", true}, {"workspaceMode", "worktree"}, {"parallelRuns", 3}, {"sandbox", false}}}}));
  std::vector<int64_t> threads, tasks;
  for (const char* title : {"one", "two", "three", "four"}) {
    auto thread = road.rpc("create_thread", Json{{"agentId", agent}, {"title", title}});
    ASSERT_TRUE(thread);
    threads.push_back((*thread)["id"].get<int64_t>());
  }
  for (int i = 0; i < 3; ++i) {
    auto task = road.rpc("send_message", Json{{"agentId", agent}, {"content", "go"}, {"threadId", threads[i]}});
    ASSERT_TRUE(task);
    tasks.push_back((*task)["id"].get<int64_t>());
  }
  ASSERT_TRUE(wait_running_count(road, agent, 3)) << road.fake_log_text();
  // Busy means the three programs took their prompts (a stop before a turn has begun is not
  // what this case is about).
  ASSERT_TRUE(wait_stdin_lines(road, 3)) << road.fake_log_text();
  auto fourth = road.rpc("send_message", Json{{"agentId", agent}, {"content", "urgent"}, {"threadId", threads[3]}});
  ASSERT_TRUE(fourth);
  const int64_t waiting = (*fourth)["id"].get<int64_t>();
  EXPECT_EQ(task_status_of(road, waiting), "queued");

  auto stopped = road.rpc("send_now", Json{{"agentId", agent}, {"taskId", waiting}});
  ASSERT_TRUE(stopped) << road.rpc_error("send_now", Json{{"agentId", agent}, {"taskId", waiting}});
  EXPECT_EQ(*stopped, Json("stopped"));
  EXPECT_EQ(road.wait_task_end(tasks[0]), "cancelled");
  EXPECT_EQ(task_status_of(road, tasks[1]), "running");
  EXPECT_EQ(task_status_of(road, tasks[2]), "running");
  // The freed slot goes to the prompt that was sent now.
  ASSERT_TRUE(wait_running_count(road, agent, 3));
  EXPECT_EQ(running_tasks(road, agent), (std::vector<int64_t>{tasks[1], tasks[2], waiting}));
  std::ofstream(release) << "go";
  for (int64_t t : {tasks[1], tasks[2], waiting}) EXPECT_EQ(road.wait_task_end(t), "done");
}

// ---------------------------------------------------------------------------------------------
// list_tasks and list_messages

TEST(ChatHistory, TaskPagesCarryTheQueueAndMessagePagesWalkBackWithoutOverlap) {
  ClaudeServe road(R"({"steps": [{"done": {}}]})");
  ASSERT_TRUE(road.ready()) << road.why();
  std::string agent = road.add_agent("Cy");
  auto thread = road.rpc("create_thread", Json{{"agentId", agent}, {"title", "Side"}});
  ASSERT_TRUE(thread);
  const int64_t tid = (*thread)["id"].get<int64_t>();
  {
    // Rows written behind the engine's back: no run loop is woken for the queued ones.
    auto db = road.db();
    ASSERT_TRUE(db.execute("BEGIN"));
    for (int i = 0; i < 500; ++i) {
      ASSERT_TRUE(db.execute("INSERT INTO tasks (agent_id, prompt, status, created_at, thread_id, queue_order) "
                             "VALUES (?1, 'old', 'done', 1, ?2, 0)",
                             agent, i % 5 == 0 ? std::optional<int64_t>(tid) : std::nullopt));
    }
    for (int order : {3, 1, 2}) {
      ASSERT_TRUE(db.execute("INSERT INTO tasks (agent_id, prompt, status, created_at, queue_order) "
                             "VALUES (?1, ?2, 'queued', 1, ?3)",
                             agent, "q" + std::to_string(order), order));
    }
    for (int i = 0; i < 25; ++i) {
      ASSERT_TRUE(db.execute("INSERT INTO messages (agent_id, role, content, created_at, thread_id) "
                             "VALUES (?1, 'user', ?2, 1, ?3)",
                             agent, "m" + std::to_string(i), i % 4 == 3 ? std::optional<int64_t>(tid) : std::nullopt));
    }
    ASSERT_TRUE(db.execute("INSERT INTO attachments (agent_id, message_id, name, mime, size, kind, created_at) "
                           "SELECT ?1, MAX(id), 'a.png', 'image/png', 3, 'image', 1 FROM messages WHERE thread_id IS NULL",
                           agent));
    ASSERT_TRUE(db.execute("COMMIT"));
  }

  auto tasks = road.rpc("list_tasks", Json{{"agentId", agent}, {"limit", 10}});
  ASSERT_TRUE(tasks && tasks->is_array());
  ASSERT_EQ(tasks->size(), 13u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ((*tasks)[i]["status"], "done");
  EXPECT_LT((*tasks)[0]["id"].get<int64_t>(), (*tasks)[9]["id"].get<int64_t>());
  EXPECT_EQ((*tasks)[10]["prompt"], "q1");
  EXPECT_EQ((*tasks)[11]["prompt"], "q2");
  EXPECT_EQ((*tasks)[12]["prompt"], "q3");
  // With `before`, no queued task; a thread selects its own tasks only.
  auto older = road.rpc("list_tasks", Json{{"agentId", agent}, {"before", (*tasks)[0]["id"]}, {"limit", 1000}});
  ASSERT_TRUE(older);
  EXPECT_EQ(older->size(), 490u);
  auto in_thread = road.rpc("list_tasks", Json{{"agentId", agent}, {"threadId", tid}, {"limit", 1000}});
  ASSERT_TRUE(in_thread);
  EXPECT_EQ(in_thread->size(), 100u);
  EXPECT_EQ(road.rpc("list_tasks", Json{{"agentId", agent}, {"limit", 0}, {"before", 99999}})->size(), 1u);

  // The main chat's messages, ten at a time, walking back.
  std::vector<int64_t> seen;
  std::optional<int64_t> before;
  for (int page = 0; page < 10; ++page) {
    Json args = {{"agentId", agent}, {"limit", 10}};
    if (before) args["before"] = *before;
    auto messages = road.rpc("list_messages", args);
    ASSERT_TRUE(messages && messages->is_array());
    if (messages->empty()) break;
    for (const auto& m : *messages) {
      EXPECT_TRUE(m["threadId"].is_null());
      seen.push_back(m["id"].get<int64_t>());
    }
    before = (*messages)[0]["id"].get<int64_t>();
  }
  EXPECT_EQ(static_cast<int64_t>(seen.size()),
            road.sql_value("SELECT COUNT(*) FROM messages WHERE thread_id IS NULL AND agent_id = '" + agent + "'"));
  EXPECT_GE(seen.size(), 19u);  // 25 less the six of the thread
  EXPECT_EQ(std::set<int64_t>(seen.begin(), seen.end()).size(), seen.size());
  auto newest = road.rpc("list_messages", Json{{"agentId", agent}, {"limit", 0}});
  ASSERT_TRUE(newest);
  ASSERT_EQ(newest->size(), 1u);
  EXPECT_EQ((*newest)[0]["content"], "m24");
  ASSERT_EQ((*newest)[0]["attachments"].size(), 1u);
  EXPECT_EQ((*newest)[0]["attachments"][0]["name"], "a.png");
  auto thread_page = road.rpc("list_messages", Json{{"agentId", agent}, {"threadId", tid}});
  ASSERT_TRUE(thread_page);
  EXPECT_EQ(thread_page->size(), 6u);
  // An unknown agent (here its name where its id belongs) has no history: an empty page, no error.
  for (const char* command : {"list_messages", "list_tasks"}) {
    auto unknown = road.rpc(command, Json{{"agentId", "Cy"}});
    ASSERT_TRUE(unknown) << command;
    EXPECT_EQ(*unknown, Json::array()) << command;
  }
  std::string wrong = road.rpc_error("list_tasks", Json{{"agentId", agent}, {"limit", "10"}});
  EXPECT_TRUE(wrong.starts_with("invalid args `limit` for command `list_tasks`: ")) << wrong;
}

// ---------------------------------------------------------------------------------------------
// task extras and timings

TEST(ChatTaskExtras, SubagentsAndTodosARunWroteReadBackAndUnreadableListsShowNone) {
  ClaudeServe road(R"({"steps": [
    {"tool": "Task", "id": "toolu_sub", "input": {"description": "Look around"}, "result": "found"},
    {"todos": [{"content": "fix it", "status": "in_progress"}, {"content": "test it", "status": "pending"}]},
    {"text": "ok"}, {"done": {}}]})");
  ASSERT_TRUE(road.ready()) << road.why();
  std::string agent = road.add_agent("Di");
  int64_t task = road.send(agent, "go");
  ASSERT_EQ(road.wait_task_end(task), "done");

  auto subagents = road.rpc("list_subagents", Json{{"taskId", task}});
  ASSERT_TRUE(subagents && subagents->is_array());
  ASSERT_EQ(subagents->size(), 1u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : (*subagents)[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "state", "steps", "durationMs"}));
  EXPECT_EQ((*subagents)[0]["id"], "toolu_sub");
  EXPECT_EQ((*subagents)[0]["title"], "Look around");
  auto todos = road.rpc("get_todos", Json{{"taskId", task}});
  ASSERT_TRUE(todos && todos->is_object());
  EXPECT_EQ((*todos)["taskId"], task);
  ASSERT_EQ((*todos)["items"].size(), 2u);
  EXPECT_EQ((*todos)["items"][0], (Json{{"text", "fix it"}, {"state", "active"}}));

  road.sql_exec(R"(UPDATE task_extras SET todos = NULL, subagents = '[{"id":"x","title":"t","state":"done","steps":2.5}]')");
  EXPECT_EQ(*road.rpc("list_subagents", Json{{"taskId", task}}), Json::array());
  EXPECT_TRUE(road.rpc("get_todos", Json{{"taskId", task}})->is_null());
  std::string missing = road.rpc_error("get_todos", Json::object());
  EXPECT_TRUE(missing.starts_with("invalid args `taskId` for command `get_todos`: ")) << missing;
}

TEST(ChatTimings, ASummaryTakesTheLowerMiddleOfAnEvenCountAndNamesEachSlowTasksTopPart) {
  ClaudeServe road(R"({"steps": [{"done": {}}]})");
  ASSERT_TRUE(road.ready()) << road.why();
  std::string agent = road.add_agent("Ed");
  auto empty = road.rpc("timings_summary", Json{{"agentId", agent}});
  ASSERT_TRUE(empty);
  EXPECT_EQ(json::write(*empty),
            R"({"runs":0,"medianTotalMs":null,"medianByPart":{"queueMs":null,"preMs":null,"startMs":null,)"
            R"("modelMs":null,"postMs":null,"approvalMs":null,"checkMs":null},"slowest":[]})");
  road.sql_exec("INSERT INTO tasks (id, agent_id, prompt, status, created_at) VALUES (901, '" + agent +
                 "', 'p', 'done', 1), (902, '" + agent + "', 'p', 'done', 1), (903, '" + agent + "', 'p', 'running', 1)");
  road.sql_exec("INSERT INTO task_timings (task_id, agent_id, created_at, claimed_at, end_at, queue_ms, pre_ms, start_ms, "
             "model_ms, post_ms, approval_ms, total_ms, check_ms) VALUES "
             "(901, '" + agent + "', 0, 0, 5, 0, 5, 5, 3, 0, 0, 100, NULL), "
             "(902, '" + agent + "', 0, 0, 5, 1, 2, 3, 90, 4, 0, 101, 1), "
             "(903, '" + agent + "', 0, 0, NULL, 0, 0, 0, 0, 0, 0, 0, 0)");
  auto summary = road.rpc("timings_summary", Json{{"agentId", agent}});
  ASSERT_TRUE(summary);
  EXPECT_EQ((*summary)["runs"], 2);
  EXPECT_EQ((*summary)["medianTotalMs"], 100);
  EXPECT_EQ((*summary)["medianByPart"]["modelMs"], 46);
  EXPECT_EQ((*summary)["medianByPart"]["checkMs"], 0);
  EXPECT_EQ((*summary)["slowest"],
            Json::parse(R"([{"taskId":902,"totalMs":101,"topPart":"model"},{"taskId":901,"totalMs":100,"topPart":"pre"}])"));
  EXPECT_EQ(json::write(*road.rpc("task_timings", Json{{"agentId", agent}, {"taskId", 901}})),
            R"({"queueMs":0,"preMs":5,"startMs":5,"modelMs":3,"postMs":0,"approvalMs":0,"checkMs":0,"totalMs":100})");
  EXPECT_TRUE(road.rpc("task_timings", Json{{"agentId", agent}, {"taskId", 903}})->is_null());
  EXPECT_EQ(road.rpc_error("timings_summary", Json{{"agentId", "nobody"}}), "agent not found");
}

// ---------------------------------------------------------------------------------------------
// ask_side_question

bool is_side_end(const EventStream::Event& e, const std::string& id) {
  return e.name == "agent://side_answer" && e.data.value("requestId", "") == id && e.data.value("done", false);
}

std::string side_request(ClaudeServe& road, const std::string& agent, const std::string& question) {
  auto reply = road.rpc("ask_side_question", Json{{"agentId", agent}, {"question", question}});
  return reply && reply->contains("requestId") ? (*reply)["requestId"].get<std::string>() : std::string();
}

TEST(ChatSideQuestion, AnAnswerStreamsAsPiecesWithOneEndAndItsUsageLeavingTheChatAlone) {
  ClaudeServe road(R"({"steps": [{"text": "It meant a.txt", "chunks": 3},
    {"done": {"input_tokens": 5, "output_tokens": 7, "cost_usd": 0.001, "model": "claude-side"}}]})");
  ASSERT_TRUE(road.ready()) << road.why();
  std::string agent = road.add_agent("Flo");
  road.sql_exec("INSERT INTO messages (agent_id, role, content, created_at) VALUES ('" + agent +
                 "', 'user', 'open the file', 1), ('" + agent + "', 'tool', 'ls', 2)");
  const int64_t messages = road.sql_value("SELECT COUNT(*) FROM messages");
  EventStream events(road.port(), road.token());
  ASSERT_TRUE(events.wait_open());

  std::string id = side_request(road, agent, "  which file?  ");
  ASSERT_FALSE(id.empty()) << road.rpc_error("ask_side_question", Json{{"agentId", agent}, {"question", "x"}});
  ASSERT_TRUE(events.read_until([&](const auto& e) { return is_side_end(e, id); }));
  std::string answer;
  for (const auto& e : events.events) {
    if (e.name == "agent://side_answer" && e.data.value("requestId", "") == id && !e.data.value("done", true))
      answer += e.data["delta"].get<std::string>();
  }
  EXPECT_EQ(answer, "It meant a.txt");
  EXPECT_TRUE(events.events.back().data["error"].is_null());

  auto start = road.wait_fake_record("args");
  ASSERT_TRUE(start);
  std::vector<std::string> args = (*start)["args"];
  const std::vector<std::string> wanted = {"--no-session-persistence", "--permission-mode", "plan", "--tools",
                                           "Read,Grep,Glob"};
  EXPECT_NE(std::search(args.begin(), args.end(), wanted.begin(), wanted.end()), args.end()) << json::write((*start)["args"]);
  auto input = road.wait_fake_record("stdin");
  ASSERT_TRUE(input);
  std::string prompt = json::parse((*input)["stdin"].get<std::string>())->at("message")["content"][0]["text"];
  EXPECT_NE(prompt.find("<conversation>\nuser: open the file\n</conversation>"), std::string::npos) << prompt;
  EXPECT_TRUE(prompt.ends_with("Side question: which file?")) << prompt;
  EXPECT_EQ(road.sql_value("SELECT COUNT(*) FROM usage_extra WHERE source = 'side_question' AND model = 'claude-side' "
                             "AND input_tokens = 5 AND output_tokens = 7"),
            1);
  EXPECT_EQ(road.sql_value("SELECT COUNT(*) FROM messages"), messages);
  EXPECT_EQ(road.sql_value("SELECT COUNT(*) FROM tasks"), 0);

  // A second question's end comes after everything of the first: the first ended once.
  std::string second = side_request(road, agent, "and then?");
  ASSERT_FALSE(second.empty());
  ASSERT_TRUE(events.read_until([&](const auto& e) { return is_side_end(e, second); }));
  int ends = 0;
  for (const auto& e : events.events) ends += is_side_end(e, id) ? 1 : 0;
  EXPECT_EQ(ends, 1);

  auto codex = road.rpc("create_agent", Json{{"name", "Cod"}, {"provider", "codex"},
                                             {"workspace", road.folder("ws-cod").string()}});
  ASSERT_TRUE(codex);
  EXPECT_EQ(road.rpc_error("ask_side_question", Json{{"agentId", (*codex)["id"]}, {"question", "why?"}}),
            "Side questions are only available for claude agents");
  EXPECT_EQ(road.rpc_error("ask_side_question", Json{{"agentId", agent}, {"question", "   "}}),
            "question must not be blank");
  EXPECT_EQ(road.rpc_error("ask_side_question", Json{{"agentId", agent}, {"question", std::string(4001, 'q')}}),
            "Question is too long");
}

TEST(ChatSideQuestion, AProgramPastTheDeadlineEndsTimedOutWithNoUsageAndNothingLeftInItsGroup) {
  ClaudeServe road(R"({"steps": [{"text": "thinking"}, {"sleep_ms": 600000},
    {"done": {"input_tokens": 5, "output_tokens": 7}}]})",
                   // Long enough for the scripted program to start and log its group on a busy machine.
                   {{"PELLAKIN_TEST_SIDE_QUESTION_MS", "6000"}});
  ASSERT_TRUE(road.ready()) << road.why();
  std::string agent = road.add_agent("Gus");
  EventStream events(road.port(), road.token());
  ASSERT_TRUE(events.wait_open());
  std::string id = side_request(road, agent, "still there?");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(events.read_until([&](const auto& e) { return is_side_end(e, id); }));
  EXPECT_EQ(events.events.back().data["error"], "The side question timed out");
  EXPECT_EQ(road.sql_value("SELECT COUNT(*) FROM usage_extra"), 0);
  auto start = road.wait_fake_record("args");
  ASSERT_TRUE(start);
  const pid_t group = (*start)["pid"].get<pid_t>();
  for (int i = 0; i < 200 && live_in_group(group) > 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(live_in_group(group), 0);
}

}  // namespace
}  // namespace pellakin::e2e
