// Memories, the sidebar and follow-ups end to end: `pellakin serve` driven through /rpc with a
// paired device's token, and a run whose scripted claude calls the memory tools through
// `pellakin mcp` and speaks on ipc.sock with its run's bridge token.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <latch>
#include <set>
#include <thread>

#include "base/json/json.hpp"
#include "engine/testing/claude_serve.hpp"
#include "engine/testing/event_stream.hpp"

namespace pellakin::e2e {
namespace {

using namespace pellakin::testing;

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : object.items()) keys.push_back(k);
  return keys;
}

TEST(MemorySidebar, TheOwnersMemoryCommandsKeepTheRulesAndTombstones) {
  ClaudeServe road(R"({"steps": []})");
  ASSERT_TRUE(road.ready()) << road.why();
  std::string agent = road.add_agent("Mia");
  ASSERT_FALSE(agent.empty());

  auto added = road.rpc("add_memory", Json{{"agentId", agent}, {"text", "  likes tea  "}});
  ASSERT_TRUE(added);
  EXPECT_EQ(keys_of(*added),
            (std::vector<std::string>{"id", "agentId", "text", "inclusion", "origin", "createdAt", "updatedAt"}));
  EXPECT_EQ((*added)["text"], "likes tea");
  EXPECT_EQ((*added)["inclusion"], "essential");
  EXPECT_EQ((*added)["origin"], "manual");

  std::string wide;
  for (int i = 0; i < 2000; ++i) wide += "\xF0\x9F\x8D\xB5";
  auto four_byte = road.rpc("add_memory", Json{{"agentId", agent}, {"text", wide}});
  ASSERT_TRUE(four_byte);
  EXPECT_EQ((*four_byte)["text"], wide);
  EXPECT_EQ(road.rpc_error("add_memory", Json{{"agentId", agent}, {"text", wide + "\xF0\x9F\x8D\xB5"}}),
            "Memory is too long");
  EXPECT_EQ(road.rpc_error("add_memory", Json{{"agentId", agent}, {"text", "x"}, {"inclusion", "Essential"}}),
            "Unknown inclusion: Essential");

  auto settings = road.rpc("get_settings", Json::object());
  ASSERT_TRUE(settings);
  (*settings)["memoryLimit"] = 64;
  ASSERT_TRUE(road.rpc("set_settings", *settings)) << json::write(road.rpc_reply("set_settings", *settings));
  for (int i = 2; i < 64; ++i) ASSERT_TRUE(road.rpc("add_memory", Json{{"agentId", agent}, {"text", "m" + std::to_string(i)}}));
  EXPECT_EQ(road.rpc_error("add_memory", Json{{"agentId", agent}, {"text", "one too many"}}),
            "Memory limit reached (64)");
  EXPECT_EQ(road.rpc("list_memories", Json{{"agentId", agent}})->size(), 64u);

  // One memory the service has, changed "later" than this machine's clock; one it never had.
  int64_t synced = (*added)["id"], local = (*four_byte)["id"];
  const int64_t ahead = 4'000'000'000'000;
  {
    auto db = road.db();
    ASSERT_TRUE(db.exec("PRAGMA busy_timeout = 5000"));
    ASSERT_TRUE(db.execute("UPDATE memories SET remote_id = 'svc-1', updated_at = ?2 WHERE id = ?1", synced, ahead));
  }
  EXPECT_EQ(road.rpc_reply("delete_memory", Json{{"id", synced}}), Json::parse(R"({"ok":true,"result":null})"));
  EXPECT_EQ(road.rpc_reply("delete_memory", Json{{"id", local}}), Json::parse(R"({"ok":true,"result":null})"));
  EXPECT_EQ(road.rpc_reply("delete_memory", Json{{"id", 987654}}), Json::parse(R"({"ok":true,"result":null})"));
  auto db = road.db();
  auto stone = db.query_value<int64_t>("SELECT deleted_at FROM memory_tombstones WHERE remote_id = 'svc-1'");
  ASSERT_TRUE(stone && *stone);
  EXPECT_EQ(**stone, ahead + 1);
  EXPECT_EQ(db.query_value<int64_t>("SELECT COUNT(*) FROM memory_tombstones").value(), 1);
  EXPECT_EQ(road.rpc("list_memories", Json{{"agentId", agent}})->size(), 62u);
}

// The text of each MCP call's first content block, and whether it was an error.
std::vector<std::pair<std::string, bool>> call_results(const Json& report) {
  std::vector<std::pair<std::string, bool>> out;
  for (const auto& r : report.value("results", Json::array()))
    out.emplace_back(r["content"][0]["text"].get<std::string>(), r.value("isError", false));
  return out;
}

TEST(MemorySidebar, ARunsClaudeChangesOnlyItsOwnMemoriesThirtyTimesAnHour) {
  ASSERT_FALSE(node_program().empty()) << "node is missing: run scripts/setup";
  ASSERT_TRUE(std::filesystem::exists(mcp_client_dir() / "node_modules/@modelcontextprotocol/sdk"))
      << "the MCP client package is missing: run scripts/setup";
  // The scenario needs the memory ids, so the engine starts first with a scenario file written
  // after the memories exist (the fake reads it when the run starts it).
  ClaudeServe road(R"({"steps": []})");
  ASSERT_TRUE(road.ready()) << road.why();
  std::string mia = road.add_agent("Mia"), bo = road.add_agent("Bo");
  ASSERT_FALSE(mia.empty());
  ASSERT_FALSE(bo.empty());
  std::vector<int64_t> mine;
  for (int i = 0; i < 31; ++i) {
    auto m = road.rpc("add_memory", Json{{"agentId", mia}, {"text", "fact " + std::to_string(i)}});
    ASSERT_TRUE(m);
    mine.push_back((*m)["id"]);
  }
  int64_t theirs = (*road.rpc("add_memory", Json{{"agentId", bo}, {"text", "Bo's own"}}))["id"];

  Json first = Json::array({Json{{"name", "memory_update"}, {"arguments", {{"id", mine[0]}, {"text", " x "}}}},
                            Json{{"name", "memory_update"}, {"arguments", {{"id", theirs}, {"text", "mine now"}}}},
                            Json{{"name", "memory_forget"}, {"arguments", {{"id", theirs}}}}});
  // 28 more successes: 29 changes in all.
  for (int i = 1; i <= 14; ++i) first.push_back(Json{{"name", "memory_forget"}, {"arguments", {{"id", mine[i]}}}});
  for (int i = 15; i <= 28; ++i)
    first.push_back(Json{{"name", "memory_update"}, {"arguments", {{"id", mine[i]}, {"text", "v" + std::to_string(i)}}}});
  // The 30th change on the socket itself, then an unreadable id, then the 31st through the tool.
  Json lines = Json::array({Json{{"op", "memory_update"}, {"id", mine[29]}, {"text", "x"}},
                            Json{{"op", "memory_forget"}, {"id", 1.5}}});
  Json last = Json::array({Json{{"name", "memory_forget"}, {"arguments", {{"id", mine[30]}}}}});
  Json scenario = {{"session_id", "11111111-2222-4333-8444-555555555555"},
                   {"steps", Json::array({mcp_client_step(first), Json{{"ipc_lines", {{"lines", lines}}}},
                                          mcp_client_step(last), Json::parse(R"({"done": {"result": "ok"}})")})}};
  road.write_scenario(json::write(scenario));

  int64_t task = road.send(mia, "tidy your memories");
  ASSERT_GT(task, 0);
  EXPECT_EQ(road.wait_task_end(task), "done") << road.fake_log_text();

  std::vector<Json> reports, replies;
  for (const auto& rec : road.fake_log()) {
    if (rec.contains("mcp_client")) reports.push_back(rec["mcp_client"]);
    if (rec.contains("ipc_replies")) replies = rec["ipc_replies"].get<std::vector<Json>>();
  }
  ASSERT_EQ(reports.size(), 2u) << road.fake_log_text();
  auto results = call_results(reports[0]);
  ASSERT_EQ(results.size(), 31u) << json::write(reports[0]);
  EXPECT_EQ(results[0], std::make_pair(R"({"id":)" + std::to_string(mine[0]) + R"(,"inclusion":"essential","text":"x"})", false));
  EXPECT_EQ(results[1], std::make_pair(std::string("Memory not found"), true));
  EXPECT_EQ(results[2], std::make_pair(std::string("Memory not found"), true));
  for (std::size_t i = 3; i < results.size(); ++i) EXPECT_FALSE(results[i].second) << i << " " << results[i].first;

  ASSERT_EQ(replies.size(), 2u) << road.fake_log_text();
  EXPECT_EQ(replies[0], R"({"result":{"id":)" + std::to_string(mine[29]) + R"(,"inclusion":"essential","text":"x"}})");
  EXPECT_EQ(replies[1],
            R"({"error":"invalid args `id` for command `memory_forget`: invalid type: floating point `1.5`, expected i64"})");

  auto over = call_results(reports[1]);
  ASSERT_EQ(over.size(), 1u);
  EXPECT_EQ(over[0], std::make_pair(std::string("rate limit reached: at most 30 memory changes per hour"), true));

  // Bo's memory is untouched; Mia kept 31 - 14 forgotten.
  auto bos = road.rpc("list_memories", Json{{"agentId", bo}});
  ASSERT_TRUE(bos && bos->size() == 1);
  EXPECT_EQ((*bos)[0]["text"], "Bo's own");
  EXPECT_EQ(road.rpc("list_memories", Json{{"agentId", mia}})->size(), 17u);
}

TEST(MemorySidebar, SectionsAndAgentOrderWithTheirEvents) {
  ClaudeServe road(R"({"steps": []})");
  ASSERT_TRUE(road.ready()) << road.why();
  EventStream events(road.port(), road.token());
  ASSERT_TRUE(events.wait_open());
  std::vector<int64_t> ids;
  for (const char* name : {"one", "two", "three"}) ids.push_back((*road.rpc("create_section", Json{{"name", name}}))["id"]);
  auto reordered = road.rpc("reorder_sections", Json{{"ids", {ids[2], ids[2], 99, ids[0]}}});
  ASSERT_TRUE(reordered && reordered->size() == 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ((*reordered)[i]["position"], i);
  EXPECT_EQ((*reordered)[0]["id"], ids[2]);
  EXPECT_EQ((*reordered)[1]["id"], ids[0]);
  EXPECT_EQ((*reordered)[2]["id"], ids[1]);

  std::string a = road.add_agent("A"), b = road.add_agent("B"), c = road.add_agent("C");
  // A section under "one" with two child sections and the agents A and B.
  int64_t mid = (*road.rpc("create_section", Json{{"name", "mid"}}))["id"];
  int64_t kid1 = (*road.rpc("create_section", Json{{"name", "kid1"}}))["id"];
  int64_t kid2 = (*road.rpc("create_section", Json{{"name", "kid2"}}))["id"];
  {
    auto db = road.db();
    ASSERT_TRUE(db.exec("PRAGMA busy_timeout = 5000"));
    ASSERT_TRUE(db.execute("UPDATE sections SET parent_id = ?1 WHERE id = ?2", ids[0], mid));
    ASSERT_TRUE(db.execute("UPDATE sections SET parent_id = ?1 WHERE id IN (?2, ?3)", mid, kid1, kid2));
  }
  for (const auto& agent : {a, b}) ASSERT_TRUE(road.rpc("update_agent", Json{{"id", agent}, {"sectionId", mid}}));

  // A marker event closes each batch, so a missing event is seen as missing.
  int marks = 0;
  auto batch = [&]() {
    std::string title = "mark " + std::to_string(++marks);
    EXPECT_TRUE(road.rpc("update_agent", Json{{"id", c}, {"title", title}}));
    std::vector<Json> seen;
    EXPECT_TRUE(events.read_until([&](const EventStream::Event& e) {
      if (e.name != "agent://agent") return false;
      if (e.data.value("title", Json()) == title) return true;
      seen.push_back(e.data);
      return false;
    }));
    return seen;
  };
  batch();  // everything so far

  EXPECT_EQ(road.rpc_reply("delete_section", Json{{"id", mid}}), Json::parse(R"({"ok":true,"result":null})"));
  auto freed = batch();
  ASSERT_EQ(freed.size(), 2u);
  std::set<std::string> freed_ids;
  for (const auto& f : freed) {
    freed_ids.insert(f["id"].get<std::string>());
    EXPECT_TRUE(f["sectionId"].is_null());
  }
  EXPECT_EQ(freed_ids, (std::set<std::string>{a, b}));
  Json sections = road.rpc("list_sections", Json::object()).value_or(Json::array());
  ASSERT_EQ(sections.size(), 5u);
  for (const auto& s : sections) {
    if (s["id"] == kid1 || s["id"] == kid2) {
      EXPECT_EQ(s["parentId"], ids[0]) << json::write(s);
    }
  }

  auto order = road.rpc("reorder_agents", Json{{"ids", {c}}});
  ASSERT_TRUE(order && order->size() == 3);
  EXPECT_EQ((*order)[0]["id"], c);
  EXPECT_EQ((*order)[1]["id"], a);
  EXPECT_EQ((*order)[2]["id"], b);
  auto moved = batch();
  ASSERT_EQ(moved.size(), 3u);
  EXPECT_EQ(moved[0]["id"], c);
  EXPECT_EQ(moved[1]["id"], a);
  EXPECT_EQ(moved[2]["id"], b);
  ASSERT_TRUE(road.rpc("reorder_agents", Json{{"ids", {c}}}));
  EXPECT_TRUE(batch().empty());
}

TEST(MemorySidebar, FollowUpsFromTheOwnerKeepTheirLimitsUnderConcurrentSchedules) {
  ClaudeServe road(R"({"steps": []})");
  ASSERT_TRUE(road.ready()) << road.why();
  std::string agent = road.add_agent("Mia");
  ASSERT_FALSE(agent.empty());
  auto schedule = [&](Json args) {
    args["agentId"] = agent;
    if (!args.contains("note")) args["note"] = "check in";
    return road.rpc_reply("schedule_followup", args);
  };
  const std::string away = "Follow-up must be 1 minute to 30 days away";
  EXPECT_EQ(schedule(Json{{"minutes", 0}}).value("error", ""), away);
  EXPECT_EQ(schedule(Json{{"minutes", 43201}}).value("error", ""), away);
  EXPECT_EQ(schedule(Json{{"minutes", 5}, {"at", 4'000'000'000'000}}).value("error", ""), "Give minutes or at");
  Json far = schedule(Json{{"minutes", 43200}});
  ASSERT_EQ(far.value("ok", false), true) << json::write(far);
  EXPECT_EQ(keys_of(far["result"]), (std::vector<std::string>{"routineId", "agentId", "note", "at"}));
  for (int i = 1; i < 19; ++i) ASSERT_EQ(schedule(Json{{"minutes", 60 + i}}).value("ok", false), true) << i;
  ASSERT_EQ(road.rpc("list_followups", Json{{"agentId", agent}})->size(), 19u);

  constexpr int racers = 20;
  std::vector<Json> answers(racers);
  std::latch start(racers);
  std::vector<std::thread> threads;
  for (int i = 0; i < racers; ++i) {
    threads.emplace_back([&, i] {
      Json args{{"agentId", agent}, {"minutes", 200 + i}, {"note", "race"}};
      std::string body = json::write(Json{{"cmd", "schedule_followup"}, {"args", args}});
      start.arrive_and_wait();
      answers[i] = json::parse(road.post("/rpc", body)).value_or(Json());
    });
  }
  for (auto& t : threads) t.join();
  int won = 0;
  for (const auto& a : answers) {
    if (a.value("ok", false)) {
      ++won;
    } else {
      EXPECT_EQ(a.value("error", ""), "Too many follow-ups") << json::write(a);
    }
  }
  EXPECT_EQ(won, 1);
  EXPECT_EQ(road.rpc("list_followups", Json::object())->size(), 20u);
}

}  // namespace
}  // namespace pellakin::e2e
