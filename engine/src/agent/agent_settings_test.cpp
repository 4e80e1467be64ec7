#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

#include "base/testing/bound_socket.hpp"
#include "engine/testing/admin_engine.hpp"
#include "engine/src/agent_record/field_checks.hpp"
#include "engine/src/agent/touched_list.hpp"

namespace pellakin::agent {
namespace {

using pellakin::testing::AdminEngine;

class AgentSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    id = engine.ok("create_agent", R"({"name":"Ann","provider":"claude"})")["id"].get<std::string>();
    workspace = engine.value<std::string>("SELECT workspace FROM agents WHERE id = ?1", id);
    engine.clear_events();
  }
  std::string dirs(const std::vector<std::string>& list) {
    Json args = {{"agentId", id}, {"dirs", list}};
    return json::write(args);
  }
  AdminEngine engine;
  testing::TempDir other;
  std::string id, workspace;
};

TEST_F(AgentSettings, CacheLifetimeIsNormalisedOrRefused) {
  Json a = engine.ok("set_agent_cache_ttl", R"({"id":")" + id + R"(","cacheTtl":" 1H "})");
  EXPECT_EQ(a["cacheTtl"], "1h");
  EXPECT_EQ(engine.events("agent://agent").size(), 1u);
  EXPECT_EQ(engine.error("set_agent_cache_ttl", R"({"id":")" + id + R"(","cacheTtl":"10M"})"), "Unknown cache TTL: 10m");
  EXPECT_EQ(engine.value<std::string>("SELECT cache_ttl FROM agents WHERE id = ?1", id), "1h");
  EXPECT_TRUE(engine.ok("set_agent_cache_ttl", R"({"id":")" + id + R"(","cacheTtl":null})")["cacheTtl"].is_null());
  EXPECT_EQ(engine.error("set_agent_cache_ttl", R"({"id":"nope"})"), "agent not found");
}

TEST_F(AgentSettings, ExtraFoldersAreCheckedAndStoredCanonical) {
  std::filesystem::create_directories(other / "a" / "b");
  std::filesystem::create_symlink(other / "a", other / "link");
  const std::string a = std::filesystem::canonical(other / "a").string();
  Json r = engine.ok("set_agent_dirs", dirs({(other / "link").string() + "//"}));
  EXPECT_EQ(json::write(r["extraDirs"]), json::write(Json::array({a})));
  const struct {
    std::vector<std::string> list;
    const char* error;
  } cases[] = {
      {{"relative"}, "Folder must be an absolute path"},
      {{"  "}, "Folder must be an absolute path"},
      {{" /tmp"}, "Folder must be an absolute path"},
      {{(other / "missing").string()}, "Folder not found"},
      {{"/"}, "Folder holds Pellakin's data"},
      {{engine.dir().path().string() + "/workspaces"}, "Folder holds Pellakin's data"},
      {{workspace}, "Folder holds Pellakin's data"},  // the default workspace lies in the data folder
      {{a, (other / "link").string()}, "Folder is already added"},
      {std::vector<std::string>(33, a), "Too many folders"},
  };
  for (const auto& c : cases) EXPECT_EQ(engine.error("set_agent_dirs", dirs(c.list)), c.error) << c.list.front();
  EXPECT_EQ(engine.value<std::string>("SELECT extra_dirs FROM agents WHERE id = ?1", id), json::write(Json::array({a})));
  EXPECT_EQ(json::write(engine.ok("set_agent_dirs", dirs({}))["extraDirs"]), "[]");
}

// A socket (a database's) may be one of them by itself: its runs reach it there.
TEST_F(AgentSettings, ASocketMayBeNamedByItself) {
  const testing::BoundSocket db(other / ".s.PGSQL.5432");
  ASSERT_TRUE(db.bound());
  std::ofstream(other / "plain-file") << "x\n";
  const std::string socket = std::filesystem::canonical(other / ".s.PGSQL.5432").string();
  Json r = engine.ok("set_agent_dirs", dirs({socket}));
  EXPECT_EQ(json::write(r["extraDirs"]), json::write(Json::array({socket})));
  EXPECT_EQ(engine.error("set_agent_dirs", dirs({(other / "plain-file").string()})), "Folder not found");
}

TEST_F(AgentSettings, SaversMergeCheckAndMarkWhatTheOwnerSet) {
  auto set = [&](const std::string& patch) { return engine.call("set_agent_savers", R"({"id":")" + id + R"(","patch":)" + patch + "}"); };
  ASSERT_TRUE(set(R"({"brevity":"  OFF ","route":"Auto"})"));
  Json a = engine.ok("list_agents", "{}")[0];
  EXPECT_EQ(json::write(a["savers"]), R"({"brevity":"off","cheapSubagents":true,"route":"auto"})");
  EXPECT_EQ(engine.value<std::string>("SELECT touched FROM agents WHERE id = ?1", id), R"(["savers.brevity","savers.route"])");
  ASSERT_TRUE(set(R"({"brevity":"off","cheapSubagents":false})"));
  EXPECT_EQ(engine.value<std::string>("SELECT touched FROM agents WHERE id = ?1", id),
            R"(["savers.brevity","savers.cheapSubagents","savers.route"])");
  EXPECT_EQ(set(R"({"route":"fast"})").error(), "Unknown route mode");
  EXPECT_EQ(set(R"({"brevity":""})").error(), "Unknown brevity level");
  EXPECT_EQ(set(R"(["off",true])").error(),
            "invalid args `patch` for command `set_agent_savers`: invalid length 2, expected struct SaversPatch with 3 elements");
  EXPECT_EQ(engine.error("set_agent_savers", R"({"id":"x"})"),
            "invalid args `patch` for command `set_agent_savers`: command set_agent_savers missing required key patch");
  engine.exec("UPDATE agents SET savers_json = '{\"brevity\":\"loud\"}' WHERE id = '" + id + "'");
  EXPECT_EQ(set(R"({"cheapSubagents":true})").error(), "Unknown brevity level");
  EXPECT_EQ(engine.events("agent://agent").size(), 2u);
}

// A patch changes only what it names: one of no known key (a misspelt key alone) would change
// nothing and be answered as done, so it is refused by its first key and nothing is written;
// beside a known key an unknown one is skipped (a newer caller's setting).
TEST_F(AgentSettings, APatchOfNoKnownKeyIsRefusedByNameAndChangesNothing) {
  const auto stored = [&] {
    return engine.value<std::string>("SELECT savers_json || computer_json || cloud_json FROM agents WHERE id = ?1", id);
  };
  const std::string before = stored();
  const struct {
    const char* cmd;
    const char* id_key;
    const char* patch_key;
    const char* patch;
    std::string error;
  } cases[] = {
      {"set_agent_savers", "id", "patch", R"({"brevty":"brief"})",
       "unknown field `brevty`, expected one of `brevity`, `cheapSubagents`, `route`"},
      {"set_agent_computer", "id", "patch", R"({"enable":true,"maxStep":9})", "unknown field `enable`, expected one of"},
      {"set_agent_cloud", "agentId", "cloud", R"({"maxboxes":3})", "unknown field `maxboxes`, expected one of"},
  };
  for (const auto& c : cases) {
    const std::string args = fmt::format(R"({{"{}":"{}","{}":{}}})", c.id_key, id, c.patch_key, c.patch);
    const std::string prefix = fmt::format("invalid args `{}` for command `{}`: ", c.patch_key, c.cmd);
    std::string error = engine.error(c.cmd, args);
    EXPECT_TRUE(error.starts_with(prefix + c.error)) << c.cmd << "\n" << error;
  }
  EXPECT_EQ(stored(), before);
  EXPECT_TRUE(engine.events("agent://agent").empty());
  // An empty patch is still the agent as it stands; a newer caller's key beside a known one is skipped.
  Json same = engine.ok("set_agent_savers", R"({"id":")" + id + R"(","patch":{}})");
  EXPECT_EQ(stored(), before);
  Json newer = engine.ok("set_agent_savers", R"({"id":")" + id + R"(","patch":{"brevity":"brief","laterSaver":1}})");
  EXPECT_EQ(newer["savers"]["brevity"], "brief");
  Json cloud = engine.ok("set_agent_cloud", R"({"agentId":")" + id + R"(","cloud":{"maxBoxes":3,"laterKey":1}})");
  EXPECT_EQ(cloud["cloud"]["maxBoxes"], 3);
}

TEST(FieldChecks, BackupModelsEffortsAndTexts) {
  auto names = [](std::vector<std::string> list) { return normalize_backup_models(BackupInput(std::move(list)), "claude"); };
  EXPECT_EQ(names({}).value(), std::nullopt);
  EXPECT_EQ(names({" ", ""}).value(), std::nullopt);
  auto seven = names({"a", "b", "c", "a", "d", "e", "b", "f", "g"});
  ASSERT_TRUE(seven && *seven);
  EXPECT_EQ((*seven)->order.size(), 7u);
  EXPECT_EQ(names({"1", "2", "3", "4", "5", "6", "7", "8", "9"}).error(), "Too many backup models");
  auto record = normalize_backup_models(BackupInput(BackupModels{false, {{" codex ", " luna "}, {"codex", " "}}}), "claude");
  ASSERT_TRUE(record && *record);
  EXPECT_EQ(**record, (BackupModels{false, {{"codex", "luna"}}}));
  EXPECT_TRUE(normalize_backup_models(BackupInput(BackupModels{true, {}}), "claude").value().has_value());

  EXPECT_EQ(read_backup_input(Json::parse(R"({"automatic":true,"order":[]})")).value().index(), 1u);
  EXPECT_EQ(read_backup_input(Json::parse(R"([true,[]])")).value().index(), 1u);
  EXPECT_EQ(read_backup_input(Json("x")).error(), "data did not match any variant of untagged enum BackupInput");

  EXPECT_EQ(parse_effort("   ").value(), std::nullopt);
  EXPECT_EQ(parse_effort(" max ").value(), "max");
  EXPECT_FALSE(parse_effort("Max"));
  EXPECT_FALSE(check_access("edit "));
  EXPECT_TRUE(check_collab("codex", false));
  EXPECT_EQ(clean_optional_text(std::string("  ")), std::nullopt);
  EXPECT_EQ(clean_optional_text(std::string(" a ")), " a ");
  EXPECT_EQ(engine_choice_slot(EngineChoice{EngineSlot{"m", "e"}, EngineSlot{}}, "gemini"), std::nullopt);
}

TEST(TouchedList, ChangedKeysAreSortedOnce) {
  auto keys = changed_setting_keys("savers", Json::parse(R"({"b":1,"a":[1],"same":true})"),
                                   Json::parse(R"({"a":[2],"same":true,"c":null})"));
  EXPECT_EQ(keys, (std::vector<std::string>{"savers.a", "savers.b", "savers.c"}));
  EXPECT_EQ(changed_setting_keys("x", Json(3), Json::parse(R"({"k":1})")), std::vector<std::string>{"x.k"});
}

}  // namespace
}  // namespace pellakin::agent
