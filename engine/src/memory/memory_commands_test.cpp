#include "engine/src/memory/memory_commands.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/testing/admin_engine.hpp"

namespace pellakin::memory {
namespace {

using pellakin::testing::AdminEngine;

class MemoryCommands : public ::testing::Test {
 protected:
  void SetUp() override { agent = engine.ok("create_agent", R"({"name":"Ann","provider":"claude"})")["id"]; }
  Json add(const Json& args) { return engine.ok("add_memory", json::write(args)); }
  AdminEngine engine;
  std::string agent;
};

TEST(MemoryJson, TheRecordsBytes) {
  const MemoryRow row{7, "a-1", "says \"hi\"\n\x01", "searchable", "automatic", 1700000000000, -1};
  EXPECT_EQ(json::write(memory_json(row)),
            R"({"id":7,"agentId":"a-1","text":"says \"hi\"\n\u0001","inclusion":"searchable","origin":"automatic",)"
            R"("createdAt":1700000000000,"updatedAt":-1})");
}

TEST_F(MemoryCommands, AddAnswersTheStoredMemoryInItsKeyOrder) {
  auto reply = engine.call("add_memory", json::write(Json{{"agentId", agent}, {"text", "  likes tea  "}}));
  ASSERT_TRUE(reply) << reply.error();
  Json added = json::parse(*reply).value();
  std::vector<std::string> keys;
  for (const auto& [k, v] : added.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "agentId", "text", "inclusion", "origin", "createdAt", "updatedAt"}));
  EXPECT_EQ(added["text"], "likes tea");
  EXPECT_EQ(added["inclusion"], "essential");
  EXPECT_EQ(added["origin"], "manual");
  EXPECT_EQ(added["agentId"], agent);
  EXPECT_EQ(add(Json{{"agentId", agent}, {"text", "b"}, {"inclusion", nullptr}})["inclusion"], "essential");
  EXPECT_EQ(add(Json{{"agentId", agent}, {"text", "c"}, {"inclusion", "searchable"}})["inclusion"], "searchable");

  auto list = engine.ok("list_memories", json::write(Json{{"agentId", agent}}));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], added);
  EXPECT_EQ(list[2]["text"], "c");
  EXPECT_EQ(*engine.call("list_memories", R"({"agentId":"nobody"})"), "[]");
}

TEST_F(MemoryCommands, AddRefusalsInTheirOrder) {
  std::string four_byte;
  for (int i = 0; i < 2000; ++i) four_byte += "\xF0\x9F\x98\x80";
  EXPECT_EQ(add(Json{{"agentId", agent}, {"text", four_byte}})["text"], four_byte);
  struct Case {
    Json args;
    std::string error;
  } cases[] = {
      {Json{{"agentId", agent}, {"text", std::string(2001, 'x')}}, "Memory is too long"},
      {Json{{"agentId", agent}, {"text", " \t "}}, "Memory is empty"},
      {Json{{"agentId", agent}, {"text", "x"}, {"inclusion", "Essential"}}, "Unknown inclusion: Essential"},
      {Json{{"agentId", "nobody"}, {"text", "x"}}, "agent not found"},
      {Json{{"agentId", agent}, {"text", "x"}, {"inclusion", 3}},
       "invalid args `inclusion` for command `add_memory`: invalid type: integer `3`, expected a string"},
      {Json{{"text", "x"}},
       "invalid args `agentId` for command `add_memory`: command add_memory missing required key agentId"},
  };
  for (const auto& c : cases) EXPECT_EQ(engine.error("add_memory", json::write(c.args)), c.error) << json::write(c.args);

  Json settings = engine.ok("get_settings", "{}");
  settings["memoryLimit"] = 64;
  engine.ok("set_settings", json::write(settings));
  for (int i = 1; i < 64; ++i) add(Json{{"agentId", agent}, {"text", "m" + std::to_string(i)}});
  EXPECT_EQ(engine.error("add_memory", json::write(Json{{"agentId", agent}, {"text", "one more"}, {"inclusion", "searchable"}})),
            "Memory limit reached (64)");
  EXPECT_EQ(engine.value<int64_t>("SELECT COUNT(*) FROM memories"), 64);
}

TEST_F(MemoryCommands, UpdateAndDeleteWorkOnAnyMemoryById) {
  Json m = add(Json{{"agentId", agent}, {"text", "tea"}});
  engine.exec("UPDATE memories SET updated_at = 1");
  Json changed = engine.ok("update_memory", json::write(Json{{"id", m["id"]}, {"inclusion", "searchable"}}));
  EXPECT_EQ(changed["text"], "tea");
  EXPECT_EQ(changed["inclusion"], "searchable");
  EXPECT_GT(changed["updatedAt"].get<int64_t>(), 1);
  EXPECT_EQ(engine.ok("update_memory", json::write(Json{{"id", m["id"]}, {"text", " coffee "}}))["text"], "coffee");
  EXPECT_EQ(engine.error("update_memory", R"({"id":999999,"text":"x"})"), "Memory not found");
  EXPECT_EQ(engine.error("update_memory", R"({"id":1.5})"),
            "invalid args `id` for command `update_memory`: invalid type: floating point `1.5`, expected i64");

  // A synchronised memory whose last change lies ahead of the clock: its tombstone comes after it.
  engine.exec("UPDATE memories SET remote_id = 'svc-9', updated_at = 4000000000000");
  EXPECT_EQ(*engine.call("delete_memory", json::write(Json{{"id", m["id"]}})), "null");
  EXPECT_EQ(engine.value<int64_t>("SELECT deleted_at FROM memory_tombstones WHERE remote_id = 'svc-9'"), 4000000000001);
  Json local = add(Json{{"agentId", agent}, {"text", "never synced"}});
  EXPECT_EQ(*engine.call("delete_memory", json::write(Json{{"id", local["id"]}})), "null");
  EXPECT_EQ(engine.value<int64_t>("SELECT COUNT(*) FROM memory_tombstones"), 1);
  EXPECT_EQ(*engine.call("delete_memory", R"({"id":123456})"), "null");
  EXPECT_EQ(engine.value<int64_t>("SELECT COUNT(*) FROM memories"), 0);
}

}  // namespace
}  // namespace pellakin::memory
