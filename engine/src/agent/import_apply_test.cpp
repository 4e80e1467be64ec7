#include "engine/src/agent/import_apply.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include <fmt/core.h>

#include "engine/testing/admin_engine.hpp"
#include "engine/src/core/engine_temp.hpp"
#include "engine/testing/tarnwick_db.hpp"

namespace pellakin::agent {
namespace {

using pellakin::testing::AdminEngine;
using pellakin::testing::write_tarnwick;

class ImportApply : public ::testing::Test {
 protected:
  void SetUp() override {
    engine.core()->keep_awake.home = home.path().string();
    core::prepare_engine_temp(engine.core()->data_dir);
  }
  // The copy is among the engine's own files, not in TMPDIR, and gone after.
  void TearDown() override {
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path())) << "a copy in TMPDIR";
    EXPECT_TRUE(std::filesystem::is_empty(engine.core()->data_dir / "tmp")) << "no pk-import- folder stays behind";
  }
  std::string args(const std::string& extra = "") {
    Json path = (src / "tarnwick.db").string();
    return R"({"source":"tarnwick","path":)" + json::write(path) + extra + "}";
  }
  AdminEngine engine;
  testing::TempDir home, src;
  pellakin::testing::PrivateTmpdir tmp;  // last: every other folder is made outside it
};

TEST_F(ImportApply, CreatesAgentsWithFreeNamesDescriptionsAvatarsAndMemories) {
  engine.ok("create_agent", R"({"name":"Ann","provider":"claude"})");
  const std::string long_line(300, 'x');
  write_tarnwick(src / "tarnwick.db",
                 R"(INSERT INTO projection_agents VALUES ('a', '{"name":"Ann","title":"Lead","model":"anthropic/opus",)"
                 R"("instructions":")" + long_line + R"(\nsecond line","avatarSeed":"seed-a"}', 1);)"
                 R"(INSERT INTO projection_agents VALUES ('b', '{"name":"Ann","provider":"codex","model":"anthropic/x"}', 2);)"
                 R"(INSERT INTO projection_agents VALUES ('c', '{"name":"Cid"}', 3);)"
                 "INSERT INTO projection_agent_memories VALUES ('m1', 'a', ' keep me ', 'automatic', 1),"
                 " ('m2', 'a', 'pinned', 'Manual', 2), ('m3', 'b', 'theirs', 'manual', 1);"
                 "INSERT INTO agent_memory_selections VALUES ('m2', 'essential'), ('m1', 'Essential');");

  EXPECT_EQ(*engine.call("import_apply", args(R"(,"names":["Ann"])")), R"({"agents":2,"memories":3})");
  Json list = engine.ok("list_agents", "{}");
  ASSERT_EQ(list.size(), 3u);
  const Json& first = list[1];
  EXPECT_EQ(first["name"], "Ann (imported)");
  EXPECT_EQ(first["model"], "opus");
  EXPECT_EQ(first["title"], "Lead");
  EXPECT_EQ(first["description"], std::string(200, 'x'));
  EXPECT_EQ(first["avatarSeed"], "seed-a");
  EXPECT_EQ(first["persona"], long_line + "\nsecond line");
  EXPECT_EQ(list[2]["name"], "Ann (imported 2)");
  EXPECT_EQ(list[2]["model"], "anthropic/x");
  EXPECT_EQ(list[2]["avatarSeed"], list[2]["id"]);

  std::vector<std::string> memories;
  engine.core()->with_db([&](sqlite::Database& db) {
    auto st = db.query("SELECT text || '|' || inclusion || '|' || origin FROM memories WHERE agent_id = ?1 ORDER BY id",
                       first["id"].get<std::string>())
                  .value();
    while (st.step().value()) memories.push_back(st.text(0));
  });
  EXPECT_EQ(memories, (std::vector<std::string>{"pinned|essential|manual", "keep me|searchable|automatic"}));
  // The import's own agent events carry the finished records.
  EXPECT_EQ(engine.events("agent://agent").size(), 2u);
}

TEST_F(ImportApply, FailuresAndEmptySelections) {
  EXPECT_EQ(engine.error("import_apply", args()), "Nothing to import at that path");
  EXPECT_EQ(engine.error("import_apply", R"({"source":"Tarnwick"})"), "Unknown import source");
  EXPECT_EQ(engine.error("import_apply", R"({"source":"brindle-kit"})"), "Nothing to import at that path");
  EXPECT_EQ(engine.error("import_apply", R"({"source":"tarnwick","names":[1]})"),
            "invalid args `names` for command `import_apply`: invalid type: integer `1`, expected a string");
  write_tarnwick(src / "tarnwick.db", R"(INSERT INTO projection_agents VALUES ('a', '{"name":"Ann"}', 1);)");
  EXPECT_EQ(*engine.call("import_apply", args(R"(,"names":[])")), R"({"agents":0,"memories":0})");
  EXPECT_EQ(engine.value<int64_t>("SELECT COUNT(*) FROM agents"), 0);
}

// An imported agent's persona becomes the agent program's argument: what the create_agent door
// refuses is refused here too, and no agent is made of it (a model is left out instead, below).
TEST_F(ImportApply, TextsNoProgramCouldTakeAreRefused) {
  const std::string long_persona(140000, 'p');
  const struct {
    std::string agent;
    std::string error;
  } cases[] = {
      {R"({"name":"Ann","instructions":")" + long_persona + R"("})",
       "persona must be at most 131071 bytes, the most one program argument holds (it is 140000)"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(src / "tarnwick.db");
    write_tarnwick(src / "tarnwick.db", "INSERT INTO projection_agents VALUES ('a', '" + c.agent + "', 1);");
    EXPECT_EQ(engine.error("import_apply", args()), c.error);
    EXPECT_EQ(engine.value<int64_t>("SELECT COUNT(*) FROM agents"), 0);
  }
}

// A model no program takes is left out with a warning and a name is cut to fit with its suffix:
// one such agent does not stop the import halfway.
TEST_F(ImportApply, ARefusedModelIsLeftOutAndALongNameCut) {
  std::string long_name;
  for (int i = 0; i < 195; ++i) long_name += "é";
  engine.ok("create_agent", json::write(Json{{"name", long_name}, {"provider", "claude"}}));
  write_tarnwick(src / "tarnwick.db",
                 R"(INSERT INTO projection_agents VALUES ('a', '{"name":"Ann","model":"opus\u0000--yolo"}', 1);)"
                 R"(INSERT INTO projection_agents VALUES ('b', '{"name":"Bo","model":"--dangerously-skip-permissions"}', 2);)"
                 // Stored by a version that took control characters in names: one no agent can take.
                 R"(INSERT INTO projection_agents VALUES ('e', '{"name":"\u001b\u0007 "}', 3);)"
                 "INSERT INTO projection_agents VALUES ('c', '{\"name\":\"" + long_name +
                     R"(","model":"claude-sonnet-4@20250514"}', 4);)");
  Json preview = engine.ok("import_preview", args());
  EXPECT_EQ(preview["warnings"], Json::parse(R"(["Ann: model opus\\u0000--yolo is not available, left out",)"
                                             R"("Bo: model --dangerously-skip-permissions is not available, left out",)"
                                             R"("Skipped an agent without a name"])"));
  EXPECT_EQ(*engine.call("import_apply", args()), R"({"agents":3,"memories":0})");
  Json list = engine.ok("list_agents", "{}");
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[1]["name"], "Ann");
  EXPECT_TRUE(list[1]["model"].is_null());
  EXPECT_TRUE(list[2]["model"].is_null());
  EXPECT_EQ(list[3]["name"], long_name.substr(0, 189 * 2) + " (imported)");
  EXPECT_EQ(list[3]["model"], "claude-sonnet-4@20250514");
}

TEST(FreeAgentName, TakesTheFirstNameNoAgentHas) {
  EXPECT_EQ(free_agent_name("A", {}), "A");
  EXPECT_EQ(free_agent_name("A", {"A"}), "A (imported)");
  EXPECT_EQ(free_agent_name("A", {"A", "A (imported)", "A (imported 2)"}), "A (imported 3)");
  EXPECT_EQ(free_agent_name("a", {"A"}), "a");
  const std::string x200(200, 'x'), x201(201, 'x');
  EXPECT_EQ(free_agent_name(x201, {}), x200);
  EXPECT_EQ(free_agent_name(x200, {x200, std::string(189, 'x') + " (imported)"}), std::string(187, 'x') + " (imported 2)");
}

}  // namespace
}  // namespace pellakin::agent
