#include "engine/src/connector_sync/memory_sync.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "engine/testing/test_engine.hpp"

namespace pellakin::connector {
namespace {

class MemorySync : public ::testing::Test {
 protected:
  MemorySync() {
    engine.add_agent("L1");
    engine.exec("INSERT INTO connector_agents (remote_id, local_id, revision, updated_at) VALUES ('a1', 'L1', 1, 0)");
  }
  MemoryRequest build() {
    auto built = engine.locked([](sqlite::Database& db) { return build_memory_push(db); });
    EXPECT_TRUE(built) << built.error().message;
    return std::move(*built);
  }
  sqlite::Result<bool> apply(const MemoryPush& push, std::string_view answer) {
    auto json = *json::parse(answer);
    return engine.locked([&](sqlite::Database& db) { return sync_memories(db, push, json); });
  }
  void local(std::string_view remote, std::string_view text, int64_t updated, int64_t synced) {
    engine.exec_args("INSERT INTO memories (agent_id, text, inclusion, origin, created_at, updated_at, synced_at, remote_id) "
                     "VALUES ('L1', ?1, 'essential', 'manual', 1, ?2, ?3, ?4)",
                     text, updated, synced, remote);
  }
  // "text updated synced" of the memory with that remote id, or "none".
  std::string row(std::string_view remote) {
    auto r = engine.scalar("SELECT text || ' ' || updated_at || ' ' || synced_at FROM memories WHERE remote_id = ?1", remote);
    return r == "<none>" ? "none" : r;
  }

  testing::TestEngine engine;
};

std::string one_item(std::string_view item) {
  return fmt::format(R"({{"agents":[{{"id":"a1","cursor":3,"more":false,"items":[{}]}}]}})", item);
}
std::string memory_item(int64_t at, std::string_view text = "remote") {
  return fmt::format(
      R"({{"id":"m1","text":"{}","inclusion":"searchable","origin":"automatic","updated_at_ms":{},"deleted":false}})", text, at);
}
std::string deletion_item(int64_t at) { return fmt::format(R"({{"id":"m1","updated_at_ms":{},"deleted":true}})", at); }

TEST_F(MemorySync, NewerSideWinsATieStaysLocalAndTombstonesKeepDeletedItemsOut) {
  struct Case {
    const char* what;
    std::optional<std::pair<int64_t, int64_t>> copy;  // updated_at, synced_at of "local"
    std::optional<int64_t> tombstone;
    std::string item;
    std::string expected;
  };
  const Case cases[] = {
      {"pending edit at 100, service at 100", std::pair{100, 50}, {}, memory_item(100), "local 100 50"},
      {"pending edit at 100, service at 101", std::pair{100, 50}, {}, memory_item(101), "remote 101 101"},
      {"confirmed copy, older service item", std::pair{200, 200}, {}, memory_item(100), "remote 100 100"},
      {"tombstone at 500, item at 500", {}, 500, memory_item(500), "none"},
      {"tombstone at 500, item at 501", {}, 500, memory_item(501), "remote 501 501"},
      {"no copy, no tombstone", {}, {}, memory_item(7, " \\n hi there \\t"), "hi there 7 7"},
      {"white space only is no memory", {}, {}, memory_item(7, " \\n "), "none"},
      {"deletion of a confirmed copy", std::pair{300, 300}, {}, deletion_item(100), "none"},
      {"deletion older than a pending edit", std::pair{150, 20}, {}, deletion_item(150), "local 150 20"},
      {"deletion newer than a pending edit", std::pair{150, 20}, {}, deletion_item(151), "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    engine.exec("DELETE FROM memories; DELETE FROM memory_tombstones; UPDATE connector_agents SET memory_cursor = 0");
    if (c.copy) local("m1", "local", c.copy->first, c.copy->second);
    if (c.tombstone)
      engine.exec_args("INSERT INTO memory_tombstones (remote_id, agent_id, deleted_at) VALUES ('m1', 'L1', ?1)", *c.tombstone);
    auto more = apply(MemoryPush{}, one_item(c.item));
    ASSERT_TRUE(more) << more.error().message;
    EXPECT_FALSE(*more);
    EXPECT_EQ(row("m1"), c.expected);
    EXPECT_EQ(engine.scalar("SELECT memory_cursor FROM connector_agents"), "3");
  }
}

TEST_F(MemorySync, AFailingStatementLeavesNothingAndTheSameChangesGoUpAgain) {
  local("mine-1", "mine", 10, 0);
  engine.exec("INSERT INTO memories (agent_id, text, inclusion, origin, created_at, updated_at) "
              "VALUES ('L1', 'fresh', 'searchable', 'manual', 11, 11)");
  engine.exec("CREATE TRIGGER refuse_bad BEFORE INSERT ON memories WHEN NEW.remote_id = 'bad' "
              "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto first = build();
  const auto& changes = first.body["agents"][0]["changes"];
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0]["id"], "mine-1");
  const std::string fresh_id = changes[1]["id"];
  EXPECT_EQ(fresh_id.size(), 36u);
  EXPECT_EQ(changes[1], Json::parse(fmt::format(R"({{"id":"{}","text":"fresh","inclusion":"searchable","origin":"manual",
      "updated_at_ms":11,"deleted":false}})", fresh_id)));

  const std::string answer = R"({"agents":[{"id":"a1","cursor":9,"items":[
      {"id":"m1","text":"good","inclusion":"essential","origin":"manual","updated_at_ms":5,"deleted":false},
      {"id":"bad","text":"bad","inclusion":"essential","origin":"manual","updated_at_ms":5,"deleted":false}]}]})";
  EXPECT_FALSE(apply(first.push, answer));
  EXPECT_EQ(row("m1"), "none");
  EXPECT_EQ(row("mine-1"), "mine 10 0");
  EXPECT_EQ(engine.scalar("SELECT memory_cursor FROM connector_agents"), "0");

  auto again = build();
  EXPECT_EQ(again.body, first.body);  // the new memory keeps the remote id it was given
  engine.exec("DROP TRIGGER refuse_bad");
  auto more = apply(again.push, answer);
  ASSERT_TRUE(more);
  EXPECT_FALSE(*more);
  EXPECT_EQ(row("m1"), "good 5 5");
  EXPECT_EQ(row("mine-1"), "mine 10 10");
  EXPECT_EQ(engine.scalar("SELECT memory_cursor FROM connector_agents"), "9");
  EXPECT_EQ(build().body["agents"][0]["changes"], Json::array());
}

TEST_F(MemorySync, AnEditWhileTheRequestWasOnItsWayIsSentAgainWithItsNewTime) {
  local("mine-1", "mine", 10, 0);
  auto sent = build();
  engine.exec("UPDATE memories SET text = 'edited', updated_at = 20");
  ASSERT_TRUE(apply(sent.push, "{}"));
  EXPECT_EQ(row("mine-1"), "edited 20 0");
  auto next = build().body["agents"][0]["changes"];
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0]["updated_at_ms"], 20);
  EXPECT_EQ(next[0]["text"], "edited");
}

TEST_F(MemorySync, DeletionsComeFirstAndTwoHundredItemsAtMost) {
  for (int i = 0; i < 150; ++i)
    engine.exec_args("INSERT INTO memory_tombstones (remote_id, agent_id, deleted_at) VALUES (?1, 'L1', ?2)",
                     fmt::format("t{}", i), 1000 - i);
  for (int i = 0; i < 120; ++i) local(fmt::format("c{}", i), "x", 500 - i, 0);
  auto request = build();
  const auto& changes = request.body["agents"][0]["changes"];
  ASSERT_EQ(changes.size(), 200u);
  EXPECT_EQ(changes[0], Json::parse(R"({"id":"t149","updated_at_ms":851,"deleted":true})"));
  EXPECT_EQ(changes[149]["id"], "t0");
  EXPECT_EQ(changes[150]["id"], "c119");  // the oldest change first
  EXPECT_EQ(changes[199]["id"], "c70");
  EXPECT_EQ(request.push.sent_deletions.size(), 150u);
  EXPECT_EQ(request.push.sent_memories.size(), 50u);

  ASSERT_TRUE(apply(request.push, "{}"));
  EXPECT_EQ(engine.scalar("SELECT COUNT(*) FROM memory_tombstones"), "0");
  auto rest = build().body["agents"][0]["changes"];
  ASSERT_EQ(rest.size(), 70u);
  EXPECT_EQ(rest[0]["id"], "c69");
}

TEST_F(MemorySync, ElementsOfUnknownAgentsAndBadItemsChangeNothing) {
  engine.exec("INSERT INTO connector_agents (remote_id, local_id, revision, updated_at) VALUES ('gone', 'L1', 0, 0)");
  auto more = apply(MemoryPush{}, R"({"agents":[
      {"id":"nobody","more":true,"cursor":4,"items":[]},
      {"id":"gone","more":true,"cursor":4,"items":[{"id":"m2","text":"x","inclusion":"essential","origin":"manual","updated_at_ms":1}]},
      {"id":"a1","cursor":-1,"items":[
        {"id":"m3","text":"x","inclusion":"sometimes","origin":"manual","updated_at_ms":1},
        {"id":"m4","text":"x","inclusion":"essential","origin":"elsewhere","updated_at_ms":1},
        {"id":"m5","text":"x","inclusion":"essential","origin":"manual","updated_at_ms":1.5},
        {"id":6,"text":"x","inclusion":"essential","origin":"manual","updated_at_ms":1}]}]})");
  ASSERT_TRUE(more);
  EXPECT_FALSE(*more);
  EXPECT_EQ(engine.scalar("SELECT COUNT(*) FROM memories"), "0");
  EXPECT_EQ(engine.scalar("SELECT group_concat(memory_cursor) FROM connector_agents"), "0,0");

  more = apply(MemoryPush{}, R"({"agents":[{"id":"a1","more":true,"items":[]}]})");
  ASSERT_TRUE(more);
  EXPECT_TRUE(*more);
}

}  // namespace
}  // namespace pellakin::connector
