#include "engine/src/chat/chat_commands.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/crypto/base64.hpp"
#include "engine/testing/test_engine.hpp"

namespace pellakin::chat {
namespace {

using pellakin::testing::TestEngine;

// The command table over a real engine database, with the published events kept.
class ChatCommands : public ::testing::Test {
 protected:
  ChatCommands() {
    engine.core()->event_sink = [this](std::string_view name, const Json& payload) {
      events.emplace_back(std::string(name), payload);
    };
    engine.add_agent("a1");
  }

  Json ok(const std::string& name, const std::string& args) {
    auto reply = engine.call(name, args);
    EXPECT_TRUE(reply) << name << " " << args << ": " << (reply ? "" : reply.error());
    if (!reply) return nullptr;
    auto value = json::parse(*reply);
    EXPECT_TRUE(value) << *reply;
    return value ? *value : Json();
  }
  std::string error(const std::string& name, const std::string& args) {
    auto reply = engine.call(name, args);
    EXPECT_FALSE(reply) << name << " " << args;
    return reply ? *reply : reply.error();
  }
  std::vector<std::string> event_names() const {
    std::vector<std::string> names;
    for (const auto& [n, p] : events) names.push_back(n);
    return names;
  }

  TestEngine engine;
  std::vector<std::pair<std::string, Json>> events;
};

TEST_F(ChatCommands, CreateThreadAnswersInKeyOrder) {
  auto reply = engine.call("create_thread", R"({"agentId":"a1"})");
  ASSERT_TRUE(reply) << reply.error();
  auto t = *json::parse(*reply);
  int64_t at = t["createdAt"].get<int64_t>();
  EXPECT_EQ(*reply, fmt::format(R"({{"id":{},"agentId":"a1","title":"New thread","titleSource":"auto",)"
                                R"("archived":false,"createdAt":{},"updatedAt":{},"branchFrom":null,"unread":0,)"
                                R"("workspace":{{"state":"none","path":null,"branch":null,"baseRef":null,"error":null,)"
                                R"("interaction":"default","dirty":null}}}})",
                                t["id"].get<int64_t>(), at, at));
  EXPECT_EQ(event_names(), std::vector<std::string>{"agent://thread"});
  EXPECT_EQ(ok("create_thread", R"({"agentId":"a1","title":null})")["title"], "New thread");
  auto named = ok("create_thread", R"({"agentId":"a1","title":"  Launch plan "})");
  EXPECT_EQ(named["title"], "Launch plan");
  EXPECT_EQ(named["titleSource"], "user");

  EXPECT_EQ(error("create_thread", R"({"agentId":"a1","title":")" + std::string(201, 'x') + "\"}"),
            "Thread title is too long");
  EXPECT_EQ(error("create_thread", R"({"agentId":"nobody"})"), "agent not found");
  EXPECT_EQ(error("create_thread", "{}"),
            "invalid args `agentId` for command `create_thread`: command create_thread missing required key agentId");
  EXPECT_EQ(error("create_thread", R"({"agentId":"a1","title":5})"),
            "invalid args `title` for command `create_thread`: invalid type: integer `5`, expected a string");
}

TEST_F(ChatCommands, TheFiftyFirstOpenThreadIsRefused) {
  for (int i = 0; i < 50; ++i) ok("create_thread", R"({"agentId":"a1"})");
  EXPECT_EQ(error("create_thread", R"({"agentId":"a1"})"), "Too many threads");
  EXPECT_EQ(engine.core()->with_db([](sqlite::Database& db) {
    return db.query_value<int64_t>("SELECT COUNT(*) FROM threads")->value();
  }),
            50);
}

TEST_F(ChatCommands, ListAndRenameThreads) {
  engine.add_agent("a2");
  engine.exec(R"(
    INSERT INTO channels (id, name, created_at, updated_at) VALUES (7, 'c', 0, 0);
    INSERT INTO threads (id, agent_id, title, title_source, created_at, updated_at, archived, hidden, channel_id)
    VALUES (1, 'a1', 'old', 'auto', 0, 5, 0, 0, NULL), (2, 'a1', 'archived', 'auto', 0, 9, 1, 0, NULL),
      (3, 'a1', 'tie', 'auto', 0, 5, 0, 0, NULL), (4, 'a1', 'hidden', 'auto', 0, 99, 0, 1, NULL),
      (5, 'a1', 'channel', 'auto', 0, 99, 0, 0, 7), (6, 'a2', 'theirs', 'auto', 0, 99, 0, 0, NULL))");
  auto ids = [](const Json& list) {
    std::vector<int64_t> out;
    for (const auto& t : list) out.push_back(t["id"].get<int64_t>());
    return out;
  };
  EXPECT_EQ(ids(ok("list_threads", R"({"agentId":"a1"})")), (std::vector<int64_t>{3, 1}));
  EXPECT_EQ(ids(ok("list_threads", R"({"agentId":"a1","includeArchived":true})")), (std::vector<int64_t>{2, 3, 1}));
  EXPECT_EQ(engine.call("list_threads", R"({"agentId":"nobody"})").value(), "[]");

  std::string cyrillic;
  for (int i = 0; i < 200; ++i) cyrillic += "\xd0\x96";
  auto renamed = ok("rename_thread", R"({"id":1,"title":"  )" + cyrillic + R"(  "})");
  EXPECT_EQ(renamed["title"], cyrillic);
  EXPECT_EQ(renamed["titleSource"], "user");
  EXPECT_EQ(event_names(), std::vector<std::string>{"agent://thread"});
  EXPECT_EQ(error("rename_thread", R"({"id":1,"title":"   "})"), "Thread title is required");
  EXPECT_EQ(error("rename_thread", R"({"id":1,"title":")" + std::string(201, 'a') + "\"}"), "Thread title is too long");
  EXPECT_EQ(error("rename_thread", R"({"id":4,"title":"x"})"), "Unknown thread");
  EXPECT_EQ(error("rename_thread", R"({"id":5,"title":"x"})"), "Unknown thread");
  EXPECT_EQ(error("rename_thread", R"({"title":"x"})"),
            "invalid args `id` for command `rename_thread`: command rename_thread missing required key id");
}

TEST_F(ChatCommands, ArchiveCancelsQueuedTasksWithOneEventEach) {
  int64_t id = ok("create_thread", R"({"agentId":"a1"})")["id"].get<int64_t>();
  engine.exec(fmt::format("INSERT INTO tasks (agent_id, prompt, status, created_at, thread_id) VALUES "
                          "('a1', 'p', 'queued', 0, {0}), ('a1', 'p', 'done', 0, {0}), ('a1', 'p', 'queued', 0, {0})",
                          id));
  events.clear();
  auto archived = ok("archive_thread", fmt::format(R"({{"id":{},"archived":true}})", id));
  EXPECT_EQ(archived["archived"], true);
  EXPECT_EQ(event_names(), (std::vector<std::string>{"agent://task", "agent://task", "agent://thread"}));
  EXPECT_EQ(events[0].second["status"], "cancelled");
  EXPECT_EQ(events[1].second["status"], "cancelled");
  EXPECT_EQ(ok("archive_thread", fmt::format(R"({{"id":{},"archived":false}})", id))["archived"], false);
  EXPECT_EQ(error("archive_thread", fmt::format(R"({{"id":{},"archived":"yes"}})", id)),
            "invalid args `archived` for command `archive_thread`: invalid type: string \"yes\", expected a boolean");
  EXPECT_EQ(error("archive_thread", R"({"id":404,"archived":true})"), "Unknown thread");

  EXPECT_EQ(engine.call("delete_thread", fmt::format(R"({{"id":{}}})", id)).value(), "null");
  EXPECT_EQ(error("delete_thread", fmt::format(R"({{"id":{}}})", id)), "Unknown thread");
}

TEST_F(ChatCommands, StagedAttachmentComesBackAndTravelsWithTheRecord) {
  std::string bytes = "line one\nline two\n";
  auto staged = ok("stage_attachment", R"({"agentId":"a1","name":"../../x.txt","mime":"text/plain","dataBase64":")" +
                                           crypto::base64_encode(bytes) + "\"}");
  int64_t id = staged["id"].get<int64_t>();
  EXPECT_EQ(json::write(staged), fmt::format(R"({{"id":{},"agentId":"a1","messageId":null,"name":"x.txt",)"
                                             R"("mime":"text/plain","size":18,"kind":"file","createdAt":{}}})",
                                             id, staged["createdAt"].get<int64_t>()));
  auto file = engine.dir() / "attachments" / "a1" / (std::to_string(id) + "-x.txt");
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto back = engine.call("get_attachment", fmt::format(R"({{"id":{},"agentId":"a1"}})", id));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, R"({"mime":"text/plain","dataBase64":")" + crypto::base64_encode(bytes) + "\"}");
  engine.add_agent("a2");
  EXPECT_EQ(error("get_attachment", fmt::format(R"({{"id":{},"agentId":"a2"}})", id)), "Unknown attachment");
  EXPECT_EQ(error("get_attachment", fmt::format(R"({{"id":{}}})", id)),
            "invalid args `agentId` for command `get_attachment`: command get_attachment missing required key agentId");
  EXPECT_EQ(error("stage_attachment", R"({"agentId":"a1","name":"a","dataBase64":"@@"})"), "Invalid attachment data");

  EXPECT_EQ(engine.call("delete_attachment", fmt::format(R"({{"id":{}}})", id)).value(), "null");
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(error("delete_attachment", fmt::format(R"({{"id":{}}})", id)), "Unknown attachment");
}

TEST_F(ChatCommands, ReadMarkers) {
  engine.exec("INSERT INTO messages (id, agent_id, role, content, created_at) VALUES (57, 'a1', 'assistant', 'x', 0)");
  EXPECT_EQ(engine.call("list_chat_reads", "{}").value(), "[]");
  EXPECT_EQ(engine.call("mark_chat_unread", R"({"agentId":"a1"})").value(),
            R"({"agentId":"a1","threadId":null,"lastReadId":56,"unread":1})");
  EXPECT_EQ(engine.call("mark_chat_read", R"({"agentId":"a1","threadId":null,"messageId":57})").value(),
            R"({"agentId":"a1","threadId":null,"lastReadId":57,"unread":0})");
  EXPECT_EQ(engine.call("list_chat_reads", R"({"agentId":"a1"})").value(),
            R"([{"agentId":"a1","threadId":null,"lastReadId":57,"unread":0}])");
  EXPECT_EQ(event_names(), (std::vector<std::string>{"agent://agent", "agent://agent"}));
  EXPECT_EQ(error("mark_chat_read", R"({"agentId":"a1","messageId":"57"})"),
            "invalid args `messageId` for command `mark_chat_read`: invalid type: string \"57\", expected i64");
}

}  // namespace
}  // namespace pellakin::chat
