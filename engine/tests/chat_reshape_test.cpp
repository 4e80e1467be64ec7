// Reshaping chats end to end: `pellakin serve` with the scripted `claude`, driven through /rpc
// with a paired device's token: a queued task moved into a thread of its own, a branch at an
// answer, deleting messages, and the diff of one file of the chat's folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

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

// A turn that answers at once and one that waits for the file `release` first, in that order.
std::string quick_run() { return R"({"steps": [{"text": "first answer"}, {"done": {}}]})"; }
std::string held_run(const std::string& release) {
  return R"({"steps": [{"text": "working"}, {"wait_file": ")" + release + R"("}, {"text": "done now"}, {"done": {}}]})";
}
std::string two_runs(const std::string& a, const std::string& b) { return R"({"runs": [)" + a + "," + b + "]}"; }

// ---------------------------------------------------------------------------------------------
// run_as_thread and delete_message around a running turn

TEST(ChatReshape, AQueuedTaskMovesIntoItsOwnThreadAndBusyMessagesStay) {
  TempDir marks;
  const std::string release = (marks / "release").string();
  ClaudeServe road(two_runs(held_run(release), quick_run()));
  ASSERT_TRUE(road.ready()) << road.why();
  const std::string agent = road.add_agent("Ada");
  const int64_t first = road.send(agent, "start");
  ASSERT_EQ(road.wait_running(agent), first);
  const int64_t queued = road.send(agent, "\n   \nPlan the release notes for the next version of the app, all of it\nthen more");
  ASSERT_GT(queued, 0);
  ASSERT_EQ(road.task_status(queued), "queued");
  // Two more messages of the queued task (a note and a follow-up), written behind the engine's back.
  road.sql_exec("INSERT INTO messages (agent_id, role, content, created_at, task_id) VALUES ('" + agent +
                    "', 'system', 'note', 1, " + std::to_string(queued) + "), ('" + agent + "', 'user', 'also this', 2, " +
                    std::to_string(queued) + ")");

  // Messages a run may use stay.
  const int64_t running_prompt = road.sql_value("SELECT min(id) FROM messages WHERE task_id = " + std::to_string(first));
  const int64_t queued_prompt =
      road.sql_value("SELECT min(id) FROM messages WHERE task_id = " + std::to_string(queued));
  EXPECT_EQ(road.rpc_error("delete_message", Json{{"messageId", running_prompt}}), "Message is in use");
  EXPECT_EQ(road.rpc_error("delete_message", Json{{"messageId", queued_prompt}}), "Message is in use");
  EXPECT_EQ(road.rpc_error("run_as_thread", Json{{"taskId", first}}), "Task is not queued");

  EventStream events(road.port(), road.token());
  ASSERT_TRUE(events.wait_open());
  auto thread = road.rpc("run_as_thread", Json{{"taskId", queued}});
  ASSERT_TRUE(thread) << road.rpc_error("run_as_thread", Json{{"taskId", queued}});
  const int64_t tid = (*thread)["id"].get<int64_t>();
  EXPECT_EQ((*thread)["title"], "Plan the release notes for the next version of the app, all\xe2\x80\xa6");
  EXPECT_EQ(road.task_status(queued), "queued");
  EXPECT_EQ(road.sql_value("SELECT COUNT(*) FROM messages WHERE thread_id = " + std::to_string(tid) +
                                " AND task_id = " + std::to_string(queued)),
            3);
  int deleted = 0, arrived = 0;
  ASSERT_TRUE(events.read_until([&](const EventStream::Event& e) {
    if (e.name == "agent://message_deleted") {
      EXPECT_TRUE(e.data["threadId"].is_null()) << e.data;
      ++deleted;
    }
    // The running task's own messages come with no thread (null) and may arrive here too.
    if (e.name == "agent://message" && json::as_int64(e.data.value("threadId", Json())) == tid) ++arrived;
    return e.name == "agent://task" && e.data.value("id", int64_t(-1)) == queued;
  }));
  EXPECT_EQ(deleted, 3);
  EXPECT_EQ(arrived, 3);
  EXPECT_EQ(events.events.back().data["threadId"], tid);

  // With 50 open chats the next move is refused.
  const int64_t third = road.send(agent, "one more");
  auto db = road.db();
  for (int i = 0; i < 49; ++i) {
    ASSERT_TRUE(db.execute("INSERT INTO threads (agent_id, title, title_source, created_at, updated_at) "
                           "VALUES (?1, 'x', 'auto', 1, 1)",
                           agent));
  }
  EXPECT_EQ(road.rpc_error("run_as_thread", Json{{"taskId", third}}), "Too many threads");

  // The moved task runs in its new chat.
  std::ofstream(release) << "go";
  EXPECT_EQ(road.wait_task_end(first), "done");
  EXPECT_EQ(road.wait_task_end(queued), "done");
  EXPECT_EQ(road.sql_value("SELECT thread_id FROM tasks WHERE id = " + std::to_string(queued)), tid);
  EXPECT_GT(road.sql_value("SELECT COUNT(*) FROM messages WHERE role = 'assistant' AND thread_id = " +
                                std::to_string(tid)),
            0);
}

// ---------------------------------------------------------------------------------------------
// branch_thread and deleting an answer of a finished task

TEST(ChatReshape, ABranchCopiesTheChatUpToAnAnswerAndAnAnswerCanBeDeleted) {
  TempDir marks;
  const std::string release = (marks / "release").string();
  ClaudeServe road(two_runs(quick_run(), held_run(release)));
  ASSERT_TRUE(road.ready()) << road.why();
  const std::string agent = road.add_agent("Bo");
  auto thread = road.rpc("create_thread", Json{{"agentId", agent}, {"title", "Login work"}});
  ASSERT_TRUE(thread);
  const int64_t tid = (*thread)["id"].get<int64_t>();
  auto staged = road.rpc("stage_attachment",
                         Json{{"agentId", agent}, {"name", "notes.txt"}, {"mime", "text/plain"}, {"dataBase64", "aGVsbG8="}});
  ASSERT_TRUE(staged);
  const int64_t file = (*staged)["id"].get<int64_t>();
  auto task = road.rpc("send_message", Json{{"agentId", agent}, {"content", "look at this"}, {"threadId", tid},
                                            {"attachmentIds", Json::array({file})}});
  ASSERT_TRUE(task);
  ASSERT_EQ(road.wait_task_end((*task)["id"].get<int64_t>()), "done");
  const std::string in_chat = " FROM messages WHERE thread_id = " + std::to_string(tid);
  const int64_t prompt = road.sql_value("SELECT min(id)" + in_chat + " AND role = 'user'");
  const int64_t answer = road.sql_value("SELECT max(id)" + in_chat + " AND role = 'assistant'");
  ASSERT_GT(answer, prompt);

  EXPECT_EQ(road.rpc_error("branch_thread", Json{{"agentId", agent}, {"threadId", tid}, {"messageId", prompt}}),
            "Cannot branch here");
  auto branch = road.rpc("branch_thread", Json{{"agentId", agent}, {"threadId", tid}, {"messageId", answer}});
  ASSERT_TRUE(branch) << road.rpc_error("branch_thread", Json{{"agentId", agent}, {"threadId", tid}, {"messageId", answer}});
  const int64_t bid = (*branch)["id"].get<int64_t>();
  EXPECT_EQ((*branch)["title"], "Branch of Login work");
  EXPECT_EQ((*branch)["branchFrom"], (Json{{"threadId", tid}, {"messageId", answer}}));
  {
    auto db = road.db();
    auto source = db.query("SELECT role, content, created_at" + in_chat + " AND id <= ?1 ORDER BY id", answer).value();
    auto copies = db.query("SELECT role, content, created_at, task_id FROM messages WHERE thread_id = ?1 ORDER BY id", bid)
                      .value();
    int rows = 0;
    while (source.step().value()) {
      ASSERT_TRUE(copies.step().value());
      EXPECT_EQ(copies.text(0), source.text(0));
      EXPECT_EQ(copies.text(1), source.text(1));
      EXPECT_EQ(copies.int64(2), source.int64(2));
      EXPECT_TRUE(copies.is_null(3));
      ++rows;
    }
    EXPECT_FALSE(copies.step().value());
    EXPECT_GE(rows, 2);
    auto copy = db.query_value<int64_t>("SELECT a.id FROM attachments a JOIN messages m ON m.id = a.message_id "
                                        "WHERE m.thread_id = ?1",
                                        bid);
    ASSERT_TRUE(copy.value());
    const auto path = road.data() / "attachments" / agent / (std::to_string(**copy) + "-notes.txt");
    std::ifstream in(path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "hello");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(db.query_value<int64_t>("SELECT COUNT(*) FROM provider_sessions WHERE thread_id = ?1 AND "
                                      "session_id IS NULL",
                                      bid)
                  .value()
                  .value_or(0),
              1);
  }

  // A source file gone: the branch still stands, without that attachment.
  stdfs::remove(road.data() / "attachments" / agent / (std::to_string(file) + "-notes.txt"));
  auto bare = road.rpc("branch_thread", Json{{"agentId", agent}, {"threadId", tid}, {"messageId", answer}});
  ASSERT_TRUE(bare);
  EXPECT_EQ(road.sql_value("SELECT COUNT(*) FROM attachments a JOIN messages m ON m.id = a.message_id WHERE "
                            "m.thread_id = " + std::to_string((*bare)["id"].get<int64_t>())),
            0);

  // The unread answer of the finished task goes, and the chat's unread count with it.
  const std::string unread = "SELECT unread FROM chat_reads WHERE agent_id = '" + agent +
                             "' AND thread_key = " + std::to_string(tid);
  const int64_t unread_before = road.sql_value(unread);
  ASSERT_GE(unread_before, 1);
  auto gone = road.rpc("delete_message", Json{{"messageId", answer}});
  ASSERT_TRUE(gone) << road.rpc_error("delete_message", Json{{"messageId", answer}});
  EXPECT_TRUE(gone->is_null());
  EXPECT_EQ(road.sql_value(unread), unread_before - 1);
  EXPECT_EQ(road.sql_value("SELECT COUNT(*) FROM messages WHERE id = " + std::to_string(answer)), 0);

  // While a turn runs its newest answer is no branch point: the turn may go on answering.
  auto next = road.rpc("send_message", Json{{"agentId", agent}, {"content", "go on"}, {"threadId", tid}});
  ASSERT_TRUE(next);
  const int64_t running = road.wait_running(agent);
  ASSERT_EQ(running, (*next)["id"].get<int64_t>());
  int64_t partial = 0;
  {
    auto db = road.db();
    ASSERT_TRUE(db.execute("INSERT INTO messages (agent_id, thread_id, role, content, created_at) "
                           "VALUES (?1, ?2, 'assistant', 'partial', 9)",
                           agent, tid));
    partial = db.last_insert_rowid();
  }
  EXPECT_EQ(road.rpc_error("branch_thread", Json{{"agentId", agent}, {"threadId", tid}, {"messageId", partial}}),
            "Cannot branch here");
  std::ofstream(release) << "go";
  EXPECT_EQ(road.wait_task_end(running), "done");
}

// ---------------------------------------------------------------------------------------------
// file_diff

std::string write_workspace_file(const stdfs::path& path, const std::string& text) {
  std::ofstream(path) << text;
  return path.string();
}

TEST(ChatReshape, TheDiffOfOneFileAgainstTheLastCommit) {
  ClaudeServe road(R"({"steps": [{"done": {}}]})");
  ASSERT_TRUE(road.ready()) << road.why();
  const std::string agent = road.add_agent("Cy");
  const auto repo = make_repo(road.folder("ws-Cy"));
  write_workspace_file(repo / "file.txt", "changed line\n");
  write_workspace_file(repo / "new.txt", "brand new\n");
  auto diff = [&](const std::string& path) {
    return road.rpc("file_diff", Json{{"agentId", agent}, {"path", path}});
  };
  auto tracked = diff("file.txt");
  ASSERT_TRUE(tracked) << road.rpc_error("file_diff", Json{{"agentId", agent}, {"path", "file.txt"}});
  const std::string tracked_text = tracked->get<std::string>();
  EXPECT_NE(tracked_text.find("--- a/file.txt\n+++ b/file.txt\n"), std::string::npos) << tracked_text;
  EXPECT_NE(tracked_text.find("\n+changed line\n"), std::string::npos) << tracked_text;
  const std::string added = diff("new.txt").value_or(Json("")).get<std::string>();
  EXPECT_NE(added.find("--- /dev/null\n+++ b/new.txt\n"), std::string::npos) << added;
  EXPECT_NE(added.find("\n+brand new\n"), std::string::npos) << added;
  EXPECT_EQ(diff("sub/not-yet.txt").value_or(Json(nullptr)), Json(""));

  // Paths that leave the folder, directly or through a link.
  stdfs::create_directory_symlink("/etc", repo / "out");
  stdfs::create_symlink("/etc/passwd", repo / "pw");
  for (std::string bad : {"../x", "/etc/passwd", "out/passwd", "pw", "./file.txt", "a/../../x", ""}) {
    EXPECT_EQ(road.rpc_error("file_diff", Json{{"agentId", agent}, {"path", bad}}),
              "path must be relative and stay inside the workspace")
        << bad;
  }

  // A huge change is cut at the cap and says so.
  git(repo, {"add", "new.txt"});
  git(repo, {"commit", "-qm", "new"});
  std::string big;
  for (int i = 0; big.size() < 300 * 1024; ++i) big += "line " + std::to_string(i) + " of a long file\n";
  write_workspace_file(repo / "new.txt", big);
  const std::string cut = diff("new.txt").value_or(Json("")).get<std::string>();
  const std::string mark = "\n[diff truncated at 256 KB]\n";
  ASSERT_TRUE(cut.ends_with(mark)) << cut.substr(0, 200);
  EXPECT_EQ(cut.size(), 262144 + mark.size());

  // A repository without a commit is compared with the empty tree; a plain folder has no diff.
  const std::string fresh_agent = road.add_agent("Di");
  const auto fresh = road.folder("ws-Di");
  git(fresh, {"init", "-q"});
  write_workspace_file(fresh / "a.txt", "first\n");
  git(fresh, {"add", "a.txt"});
  const std::string first = road.rpc("file_diff", Json{{"agentId", fresh_agent}, {"path", "a.txt"}})
                                .value_or(Json(""))
                                .get<std::string>();
  EXPECT_NE(first.find("+++ b/a.txt\n"), std::string::npos) << first;
  EXPECT_NE(first.find("\n+first\n"), std::string::npos) << first;
  const std::string plain_agent = road.add_agent("Ed");
  write_workspace_file(road.folder("ws-Ed") / "a.txt", "x\n");
  EXPECT_EQ(road.rpc_error("file_diff", Json{{"agentId", plain_agent}, {"path", "a.txt"}}),
            "no diff for a folder that is not a git repo");
  EXPECT_EQ(road.rpc_error("file_diff", Json{{"agentId", "nobody"}, {"path", "a.txt"}}), "agent not found");
}

TEST(ChatReshape, AGitThatHangsIsStoppedWithItsChildren) {
  TempDir fake;
  const auto pids = fake / "pids";
  const auto bin = fake / "bin";
  stdfs::create_directories(bin);
  // In the agent's folder it records itself and a child of its own, then never ends; elsewhere
  // it is the real git.
  const char* path = std::getenv("PATH");
  auto real_git = process::find_executable("git", path ? path : "/usr/bin:/bin");
  ASSERT_TRUE(real_git);
  fake.write("bin/git",
             "#!/bin/sh\ncase \"$(pwd -P)\" in\n*/ws-Fi*)\n  sleep 600 &\n  echo $! >> '" + pids.string() +
                 "'\n  echo $$ >> '" + pids.string() + "'\n  wait\n  ;;\nesac\nexec '" + std::string(*real_git) +
                 "' \"$@\"\n",
             0755);
  ClaudeServe road(R"({"steps": [{"done": {}}]})", {{"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")}});
  ASSERT_TRUE(road.ready()) << road.why();
  const std::string agent = road.add_agent("Fi");
  write_workspace_file(road.folder("ws-Fi") / "a.txt", "x\n");
  EXPECT_EQ(road.rpc_error("file_diff", Json{{"agentId", agent}, {"path", "a.txt"}}), "git diff timed out");
  std::ifstream in(pids);
  std::vector<pid_t> started;
  for (pid_t pid; in >> pid;) started.push_back(pid);
  ASSERT_FALSE(started.empty());
  for (pid_t pid : started) EXPECT_TRUE(wait_gone(pid)) << pid;
}

}  // namespace
}  // namespace pellakin::e2e
