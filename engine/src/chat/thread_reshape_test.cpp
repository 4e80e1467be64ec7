// The commands that reshape a chat, run through the command table on a real engine database:
// a queued task moved into a thread of its own, branches, deleted messages and saved copies.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/json/json.hpp"
#include "engine/testing/chat_engine.hpp"

namespace pellakin::chat {
namespace {

using pellakin::testing::ChatEngine;
namespace stdfs = std::filesystem;

Json reshape_reply(const Result<std::string>& r) {
  EXPECT_TRUE(r) << r.error();
  return r ? json::parse(*r).value() : Json();
}

std::string reshape_error(const Result<std::string>& r) { return r ? "(succeeded: " + *r + ")" : r.error(); }

std::string command_args(const Json& j) { return json::write(j); }

int64_t add_chat_message(ChatEngine& e, const std::string& agent, std::optional<int64_t> thread, const std::string& role,
                    std::optional<int64_t> task = std::nullopt, int64_t created_at = 100) {
  e.exec_args("INSERT INTO messages (agent_id, thread_id, role, content, created_at, task_id, reply_to, meta) "
              "VALUES (?1, ?2, ?3, ?3 || ' text', ?4, ?5, NULL, NULL)",
              agent, thread, role, created_at, task);
  return e.db().last_insert_rowid();
}

// An attachment of the message with its file holding `bytes` (no file when empty).
int64_t add_message_file(ChatEngine& e, const std::string& agent, int64_t message, const std::string& name,
                       const std::string& bytes) {
  e.exec_args("INSERT INTO attachments (agent_id, message_id, name, mime, size, kind, created_at) "
              "VALUES (?1, ?2, ?3, 'text/plain', ?4, 'file', 5)",
              agent, message, name, static_cast<int64_t>(bytes.size()));
  int64_t id = e.db().last_insert_rowid();
  if (!bytes.empty()) e.dir().write("attachments/" + agent + "/" + std::to_string(id) + "-" + name, bytes);
  return id;
}

int64_t add_queued_task(ChatEngine& e, const std::string& agent, const std::string& prompt,
                   std::optional<int64_t> thread = std::nullopt) {
  e.exec_args("INSERT INTO tasks (agent_id, prompt, status, created_at, thread_id) VALUES (?1, ?2, 'queued', 1, ?3)",
              agent, prompt, thread);
  return e.db().last_insert_rowid();
}

void add_open_threads_of(ChatEngine& e, const std::string& agent, int count, int64_t first_id = 1000) {
  for (int i = 0; i < count; ++i) e.add_thread(first_id + i, agent);
}

// ---------------------------------------------------------------------------------------------
// run_as_thread

TEST(RunAsThread, TheNewThreadIsTitledFromThePromptsFirstLine) {
  ChatEngine e;
  e.add_agent("a1");
  const std::string sixty(60, 'x');
  struct Case {
    std::string prompt;
    std::string title;
  };
  const std::vector<Case> cases = {
      {"\n  \r\n  Fix the login page  \nand more", "Fix the login page"},
      {sixty, sixty},
      {sixty + "y", std::string(59, 'x') + "\xe2\x80\xa6"},
      {std::string(58, 'x') + "  yz", std::string(58, 'x') + "\xe2\x80\xa6"},
      {" \n\t\n", "New thread"},
  };
  for (const auto& c : cases) {
    int64_t task = add_queued_task(e, "a1", c.prompt);
    Json thread = reshape_reply(e.call("run_as_thread", command_args({{"taskId", task}})));
    EXPECT_EQ(thread["title"], c.title) << c.prompt;
    EXPECT_EQ(e.value<std::string>("SELECT title_source FROM threads WHERE id = ?1", thread["id"].get<int64_t>()), "auto");
    EXPECT_EQ(e.value<int64_t>("SELECT thread_id FROM tasks WHERE id = ?1", task), thread["id"].get<int64_t>());
  }
  int64_t secret = add_queued_task(e, "a1", "deploy with ghp_abcdefghijklmnopqrstuvwxyz0123456789 now");
  Json masked = reshape_reply(e.call("run_as_thread", command_args({{"taskId", secret}})));
  EXPECT_EQ(masked["title"].get<std::string>().find("ghp_"), std::string::npos) << masked["title"];
  EXPECT_NE(masked["title"].get<std::string>().find("deploy with"), std::string::npos) << masked["title"];
}

TEST(RunAsThread, EveryMovedMessageLeavesTheOldChatAndArrivesInTheNewOne) {
  ChatEngine e;
  e.add_agent("a1");
  int64_t task = add_queued_task(e, "a1", "do it");
  int64_t m1 = add_chat_message(e, "a1", std::nullopt, "user", task);
  int64_t m2 = add_chat_message(e, "a1", std::nullopt, "system", task);
  int64_t m3 = add_chat_message(e, "a1", std::nullopt, "user", task);
  int64_t other = add_chat_message(e, "a1", std::nullopt, "user");
  int64_t file = add_message_file(e, "a1", m3, "a.txt", "hi");
  e.clear_events();

  Json thread = reshape_reply(e.call("run_as_thread", command_args({{"taskId", task}})));
  const int64_t tid = thread["id"].get<int64_t>();
  EXPECT_EQ(e.value<std::string>("SELECT status FROM tasks WHERE id = ?1", task), "queued");
  EXPECT_EQ(e.value("SELECT COUNT(*) FROM messages WHERE thread_id = ?1", tid), 3);
  EXPECT_EQ(e.value("SELECT COUNT(*) FROM messages WHERE id = ?1 AND thread_id IS NULL", other), 1);
  EXPECT_EQ(e.value("SELECT COUNT(*) FROM provider_sessions"), 0);

  std::vector<std::string> names;
  for (const auto& ev : e.events()) {
    if (ev.name.starts_with("agent://")) names.push_back(ev.name);
  }
  const std::vector<std::string> want = {"agent://thread",          "agent://message_deleted", "agent://message",
                                         "agent://message_deleted", "agent://message",         "agent://message_deleted",
                                         "agent://message",         "agent://task"};
  EXPECT_EQ(names, want);
  auto deleted = e.events("agent://message_deleted");
  ASSERT_EQ(deleted.size(), 3u);
  std::vector<int64_t> ids;
  for (const auto& d : deleted) {
    ids.push_back(d["id"].get<int64_t>());
    EXPECT_EQ(d["agentId"], "a1");
    EXPECT_TRUE(d["threadId"].is_null()) << d;
  }
  EXPECT_EQ(ids, (std::vector<int64_t>{m1, m2, m3}));
  auto arrived = e.events("agent://message");
  ASSERT_EQ(arrived.size(), 3u);
  for (const auto& m : arrived) EXPECT_EQ(m["threadId"], tid) << m;
  ASSERT_EQ(arrived[2]["attachments"].size(), 1u);
  EXPECT_EQ(arrived[2]["attachments"][0]["id"], file);
  EXPECT_EQ(e.events("agent://task").back()["threadId"], tid);

  // Without messages only the thread and the task are announced.
  int64_t bare = add_queued_task(e, "a1", "bare", tid);
  e.clear_events();
  Json moved = reshape_reply(e.call("run_as_thread", command_args({{"taskId", bare}})));
  EXPECT_TRUE(e.events("agent://message_deleted").empty());
  EXPECT_EQ(e.events("agent://task").size(), 1u);
  EXPECT_EQ(e.events("agent://thread").size(), 1u);
  EXPECT_NE(moved["id"], tid);
}

TEST(RunAsThread, RefusalsLeaveEverythingAsItWas) {
  ChatEngine e;
  e.add_agent("a1");
  e.add_channel(7);
  e.add_thread(1, "a1", ", hidden", ", 1");
  e.add_thread(2, "a1", ", channel_id", ", 7");
  const int64_t running = e.add_task("a1", std::nullopt, "running");
  const int64_t done = e.add_task("a1", std::nullopt, "done");
  const int64_t in_hidden = add_queued_task(e, "a1", "x", 1);
  const int64_t in_channel = add_queued_task(e, "a1", "x", 2);
  for (int64_t task : {running, done, in_hidden, in_channel, int64_t(999)}) {
    EXPECT_EQ(reshape_error(e.call("run_as_thread", command_args({{"taskId", task}}))), "Task is not queued") << task;
  }
  EXPECT_EQ(e.value("SELECT COUNT(*) FROM threads"), 2);

  // 49 open chats (hidden, archived and channel ones do not count): the move makes 50.
  add_open_threads_of(e, "a1", 48);
  e.add_thread(3, "a1", ", archived", ", 1");
  const int64_t queued = add_queued_task(e, "a1", "one");
  e.add_thread(4, "a1");
  ASSERT_TRUE(e.call("run_as_thread", command_args({{"taskId", queued}})));
  const int64_t next = add_queued_task(e, "a1", "two");
  EXPECT_EQ(reshape_error(e.call("run_as_thread", command_args({{"taskId", next}}))), "Too many threads");
  EXPECT_EQ(e.value("SELECT COUNT(*) FROM tasks WHERE id = ?1 AND thread_id IS NULL", next), 1);
}

// ---------------------------------------------------------------------------------------------
// branch_thread

struct BranchChat {
  ChatEngine e;
  int64_t ask = 0, answer = 0, note = 0, later = 0, last = 0;
  int64_t file = 0, gone = 0;
  BranchChat() {
    e.add_agent("a1");
    e.exec("UPDATE agents SET name = 'Ada' WHERE id = 'a1'");
    e.add_agent("a2");
    e.add_thread(5, "a1");
    e.exec("UPDATE threads SET title = 'Login work' WHERE id = 5");
    int64_t task = e.add_task("a1", 5, "done");
    ask = add_chat_message(e, "a1", 5, "user", task, 10);
    answer = add_chat_message(e, "a1", 5, "assistant", task, 20);
    e.exec_args("UPDATE messages SET reply_to = ?1, meta = '{\"denials\":[]}', reaction = 'x' WHERE id = ?2", ask, answer);
    file = add_message_file(e, "a1", answer, "notes.txt", "kept bytes");
    gone = add_message_file(e, "a1", answer, "lost.txt", "");
    note = add_chat_message(e, "a1", 5, "system", std::nullopt, 25);
    later = add_chat_message(e, "a1", 5, "user", std::nullopt, 30);
    last = add_chat_message(e, "a1", 5, "assistant", std::nullopt, 40);
  }
  Result<std::string> branch(int64_t message, std::optional<int64_t> thread = 5, const std::string& agent = "a1") {
    Json a = {{"agentId", agent}, {"messageId", message}};
    if (thread) a["threadId"] = *thread;
    return e.call("branch_thread", command_args(a));
  }
};

TEST(BranchThread, CopiesTheHistoryUpToTheAnswerWithItsFiles) {
  BranchChat c;
  c.e.clear_events();
  Json thread = reshape_reply(c.branch(c.answer));
  const int64_t tid = thread["id"].get<int64_t>();
  EXPECT_EQ(thread["title"], "Branch of Login work");
  EXPECT_EQ(thread["branchFrom"], (Json{{"threadId", 5}, {"messageId", c.answer}}));
  EXPECT_EQ(c.e.value<std::string>("SELECT branch_from FROM threads WHERE id = ?1", tid),
            R"({"threadId":5,"messageId":)" + std::to_string(c.answer) + "}");
  EXPECT_EQ(c.e.value<std::string>("SELECT title_source FROM threads WHERE id = ?1", tid), "user");
  EXPECT_EQ(c.e.value("SELECT COUNT(*) FROM provider_sessions WHERE agent_id = 'a1' AND thread_id = ?1 AND "
                      "provider = 'claude' AND session_id IS NULL AND mark = 0 AND handoff_since = 0",
                      tid),
            1);
  EXPECT_EQ(c.e.scalar("SELECT group_concat(role || '@' || created_at || ':' || coalesce(task_id, '-') || "
                       "coalesce(reply_to, '-') || coalesce(meta, '-') || coalesce(reaction, '-'), ' ') "
                       "FROM (SELECT * FROM messages WHERE thread_id = ?1 ORDER BY id)",
                       tid),
            "user@10:---- assistant@20:---x");
  // The source chat keeps all five messages.
  EXPECT_EQ(c.e.value("SELECT COUNT(*) FROM messages WHERE thread_id = 5"), 5);

  // The file's copy is the copy row's own, 0600; the row whose file was missing is gone.
  int64_t copied = c.e.value("SELECT a.id FROM attachments a JOIN messages m ON m.id = a.message_id "
                             "WHERE m.thread_id = ?1",
                             tid);
  EXPECT_EQ(c.e.value("SELECT COUNT(*) FROM attachments a JOIN messages m ON m.id = a.message_id WHERE m.thread_id = ?1",
                      tid),
            1);
  const auto copy_path = c.e.dir() / "attachments" / "a1" / (std::to_string(copied) + "-notes.txt");
  std::ifstream in(copy_path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "kept bytes");
  struct stat st {};
  ASSERT_EQ(::stat(copy_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(stdfs::exists(c.e.dir() / "attachments" / "a1" / (std::to_string(c.file) + "-notes.txt")));
  EXPECT_EQ(c.e.event_names(), std::vector<std::string>{"agent://thread"});

  // From the main chat the title names the agent and the origin has no thread.
  int64_t main_answer = add_chat_message(c.e, "a1", std::nullopt, "assistant");
  Json from_main = reshape_reply(c.branch(main_answer, std::nullopt));
  EXPECT_EQ(from_main["title"], "Branch of Ada");
  EXPECT_TRUE(from_main["branchFrom"]["threadId"].is_null());
}

TEST(BranchThread, OnlyAnAnswerThatEndsATurnIsABranchPoint) {
  BranchChat c;
  int64_t double_answer = add_chat_message(c.e, "a1", 5, "assistant", std::nullopt, 41);
  int64_t elsewhere = add_chat_message(c.e, "a1", std::nullopt, "assistant");
  int64_t theirs = add_chat_message(c.e, "a2", std::nullopt, "assistant");
  for (int64_t m : {c.ask, c.note, c.last, elsewhere, theirs, int64_t(9999)}) {
    EXPECT_EQ(reshape_error(c.branch(m)), "Cannot branch here") << m;
  }
  EXPECT_EQ(reshape_error(c.branch(theirs, std::nullopt)), "Cannot branch here");
  EXPECT_TRUE(c.branch(double_answer));

  // The last answer while the chat works: refused until nothing runs.
  int64_t running = c.e.add_task("a1", 5, "running");
  EXPECT_EQ(reshape_error(c.branch(double_answer)), "Cannot branch here");
  EXPECT_TRUE(c.branch(c.answer));  // followed by a user message: the run does not matter
  c.e.exec("UPDATE tasks SET status = 'done' WHERE id = " + std::to_string(running));
  EXPECT_TRUE(c.branch(double_answer));
}

TEST(BranchThread, ChatsAgentsTitlesAndTheLimit) {
  BranchChat c;
  c.e.add_channel(7);
  c.e.add_thread(6, "a1", ", archived", ", 1");
  c.e.add_thread(8, "a1", ", hidden", ", 1");
  c.e.add_thread(9, "a1", ", channel_id", ", 7");
  c.e.add_thread(10, "a2");
  for (int64_t t : {6, 8, 9, 10, 77}) EXPECT_EQ(reshape_error(c.branch(c.answer, t)), "Unknown thread") << t;
  EXPECT_EQ(reshape_error(c.branch(c.answer, 5, "nobody")), "agent not found");

  c.e.exec("UPDATE threads SET title = '" + std::string(195, 't') + "' WHERE id = 5");
  Json cut = reshape_reply(c.branch(c.answer));
  EXPECT_EQ(cut["title"], "Branch of " + std::string(190, 't'));
  // An old stored title's control characters and line breaks come out as spaces.
  c.e.exec_args("UPDATE threads SET title = ?1 WHERE id = 5", std::string("Old\x1b]0;x\x07 one\ntwo\xe2\x80\xa8\xc2\x9b"));
  Json flat = reshape_reply(c.branch(c.answer));
  EXPECT_EQ(flat["title"], "Branch of Old ]0;x  one two");

  const int64_t before = c.e.value("SELECT COUNT(*) FROM threads");
  add_open_threads_of(c.e, "a1", 48);  // 2 open ones already
  EXPECT_EQ(reshape_error(c.branch(c.answer)), "Too many threads");
  EXPECT_EQ(c.e.value("SELECT COUNT(*) FROM threads"), before + 48);
}

// ---------------------------------------------------------------------------------------------
// delete_message

TEST(DeleteMessage, MessagesARunMayStillUseAreKept) {
  ChatEngine e;
  e.add_agent("a1");
  e.add_thread(5, "a1");
  const int64_t queued = e.add_task("a1", 5, "queued");
  const int64_t running = e.add_task("a1", std::nullopt, "running");
  e.exec_args("UPDATE tasks SET created_at = 50 WHERE id = ?1", running);
  const int64_t prompt = add_chat_message(e, "a1", 5, "user", queued);
  const int64_t streamed = add_chat_message(e, "a1", std::nullopt, "assistant", running, 60);
  const int64_t since_run = add_chat_message(e, "a1", std::nullopt, "user", std::nullopt, 50);
  const int64_t before_run = add_chat_message(e, "a1", std::nullopt, "user", std::nullopt, 49);
  const int64_t other_chat = add_chat_message(e, "a1", 5, "user", std::nullopt, 60);
  for (int64_t m : {prompt, streamed, since_run}) {
    EXPECT_EQ(reshape_error(e.call("delete_message", command_args({{"messageId", m}}))), "Message is in use") << m;
  }
  // Older than every running task of its chat: no run started with it in view.
  EXPECT_EQ(e.call("delete_message", command_args({{"messageId", before_run}})).value_or(""), "null");
  EXPECT_EQ(e.call("delete_message", command_args({{"messageId", other_chat}})).value_or(""), "null");
  EXPECT_EQ(e.value("SELECT COUNT(*) FROM messages"), 3);
}

TEST(DeleteMessage, AnUnreadAnswerGoesWithItsFilesAndItsUnreadMark) {
  ChatEngine e;
  e.add_agent("a1");
  e.add_thread(5, "a1");
  e.add_channel(7);
  e.add_thread(6, "a1", ", channel_id", ", 7");
  e.add_thread(8, "a1", ", hidden", ", 1");
  const int64_t task = e.add_task("a1", 5, "done");
  const int64_t read_answer = add_chat_message(e, "a1", 5, "assistant", task);
  const int64_t answer = add_chat_message(e, "a1", 5, "assistant", task);
  const int64_t user = add_chat_message(e, "a1", 5, "user", task);
  const int64_t file = add_message_file(e, "a1", answer, "r.txt", "bytes");
  e.exec_args("INSERT INTO chat_reads (agent_id, thread_key, last_read_id, unread) VALUES ('a1', 5, ?1, 1)", read_answer);
  const auto path = e.dir() / "attachments" / "a1" / (std::to_string(file) + "-r.txt");
  ASSERT_TRUE(stdfs::exists(path));
  e.clear_events();

  EXPECT_EQ(e.call("delete_message", command_args({{"messageId", answer}})).value_or(""), "null");
  EXPECT_EQ(e.value("SELECT unread FROM chat_reads WHERE thread_key = 5"), 0);
  EXPECT_FALSE(stdfs::exists(path));
  EXPECT_EQ(e.value("SELECT COUNT(*) FROM attachments"), 0);
  EXPECT_EQ(e.value<std::string>("SELECT status FROM tasks WHERE id = ?1", task), "done");
  auto events = e.events("agent://message_deleted");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].size(), 3u);
  EXPECT_EQ(events[0]["id"], answer);
  EXPECT_EQ(events[0]["agentId"], "a1");
  EXPECT_EQ(events[0]["threadId"], 5);

  // A read answer and a user message leave the count alone; it never drops below zero.
  e.exec("UPDATE chat_reads SET unread = 3 WHERE thread_key = 5");
  ASSERT_TRUE(e.call("delete_message", command_args({{"messageId", read_answer}})));
  ASSERT_TRUE(e.call("delete_message", command_args({{"messageId", user}})));
  EXPECT_EQ(e.value("SELECT unread FROM chat_reads WHERE thread_key = 5"), 3);
  e.exec("INSERT INTO chat_reads (agent_id, thread_key, last_read_id, unread) VALUES ('a1', 0, 0, 0)");
  const int64_t main_answer = add_chat_message(e, "a1", std::nullopt, "assistant");
  ASSERT_TRUE(e.call("delete_message", command_args({{"messageId", main_answer}})));
  EXPECT_EQ(e.value("SELECT unread FROM chat_reads WHERE thread_key = 0"), 0);
  EXPECT_TRUE(e.events("agent://message_deleted").back()["threadId"].is_null());

  const int64_t in_channel = add_chat_message(e, "a1", 6, "assistant");
  const int64_t in_hidden = add_chat_message(e, "a1", 8, "assistant");
  for (int64_t m : {in_channel, in_hidden, int64_t(999)}) {
    EXPECT_EQ(reshape_error(e.call("delete_message", command_args({{"messageId", m}}))), "Unknown message") << m;
  }
  EXPECT_EQ(e.value("SELECT COUNT(*) FROM messages"), 2);
}

// ---------------------------------------------------------------------------------------------
// save_attachment

// HOME points at a temporary folder for the test's lifetime.
class TemporaryHome {
 public:
  explicit TemporaryHome(const stdfs::path& home) {
    if (const char* old = std::getenv("HOME")) old_ = old;
    ::setenv("HOME", home.c_str(), 1);
  }
  ~TemporaryHome() {
    if (old_) ::setenv("HOME", old_->c_str(), 1);
    else ::unsetenv("HOME");
  }

 private:
  std::optional<std::string> old_;
};

TEST(SaveAttachment, CopiesGetTheFirstFreeNameInDownloads) {
  ChatEngine e;
  e.add_agent("a1");
  const int64_t m = add_chat_message(e, "a1", std::nullopt, "user");
  TemporaryHome home(e.dir() / "home");
  const auto downloads = e.dir() / "home" / "Downloads";
  struct Case {
    std::string name;
    std::vector<std::string> saved;
  };
  const std::vector<Case> cases = {
      {"report.pdf", {"report.pdf", "report (1).pdf", "report (2).pdf"}},
      {"archive.tar.gz", {"archive.tar.gz", "archive.tar (1).gz"}},
      {".env", {".env", ".env (1)"}},
      {"notes", {"notes", "notes (1)"}},
      {"", {"file", "file (1)"}},
  };
  for (const auto& c : cases) {
    const int64_t id = add_message_file(e, "a1", m, c.name, "content of " + c.name);
    for (const auto& want : c.saved) {
      auto saved = e.call("save_attachment", command_args({{"id", id}}));
      ASSERT_TRUE(saved) << saved.error();
      EXPECT_EQ(json::parse(*saved).value(), Json((downloads / want).string()));
      std::ifstream in(downloads / want);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "content of " + c.name) << want;
    }
  }
  // An existing file is never written over, and a missing source creates nothing.
  const int64_t lost = add_message_file(e, "a1", m, "lost.txt", "");
  EXPECT_EQ(reshape_error(e.call("save_attachment", command_args({{"id", lost}}))), "Unknown attachment");
  EXPECT_EQ(reshape_error(e.call("save_attachment", command_args({{"id", 9999}}))), "Unknown attachment");
  EXPECT_FALSE(stdfs::exists(downloads / "lost.txt"));
  std::size_t files = 0;
  for (const auto& entry : stdfs::directory_iterator(downloads)) files += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 11u);

  // Without a home folder there is nowhere to save to.
  const int64_t first = e.value("SELECT min(id) FROM attachments");
  for (bool set : {true, false}) {
    if (set) ::setenv("HOME", "", 1);
    else ::unsetenv("HOME");
    EXPECT_EQ(reshape_error(e.call("save_attachment", command_args({{"id", first}}))), "Downloads folder not found");
  }
}

}  // namespace
}  // namespace pellakin::chat
