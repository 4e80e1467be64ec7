#include "engine/src/connector_sync/skill_sync.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "engine/src/core/agents.hpp"
#include "engine/testing/test_engine.hpp"

namespace pellakin::connector {
namespace {

namespace fs = std::filesystem;

class SkillSync : public ::testing::Test {
 protected:
  SkillSync() {
    for (auto [remote, local] : {std::pair{"a1", "L1"}, std::pair{"a2", "L2"}}) {
      engine.add_agent(local);
      engine.exec_args("INSERT INTO connector_agents (remote_id, local_id, revision, updated_at) VALUES (?1, ?2, 1, 0)",
                       std::string(remote), std::string(local));
    }
  }
  Result<bool> sync(std::string_view answer) { return sync_skills(*engine.core(), *json::parse(answer)); }
  fs::path library(std::string_view name) const { return engine.core()->data_dir / "skills" / name; }
  std::string skill_file(std::string_view name) const {
    std::ifstream in(library(name) / "SKILL.md");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::vector<std::string> chosen(const std::string& agent) { return core::get_agent(*engine.core(), agent)->skills; }
  std::string rows() { return engine.scalar("SELECT group_concat(remote_id || ':' || agent_id || ':' || name, ' ') FROM "
                                            "(SELECT * FROM connector_skills ORDER BY remote_id)"); }

  testing::TestEngine engine;
};

std::string skill_answer(std::string_view agent, std::string_view items, int cursor = 4) {
  return fmt::format(R"({{"agents":[{{"id":"{}","cursor":{},"items":[{}]}}]}})", agent, cursor, items);
}

const char* code_review = R"({"id":"k1","name":"code-review","description":"Review  code\n well","text":" Do it. ","version":2})";

TEST_F(SkillSync, AServiceSkillIsInstalledRecordedAndChosenAfterTheAgentsOwn) {
  for (const char* own : {"own-a", "own-b"}) {
    fs::create_directories(library(own));
    std::ofstream(library(own) / "SKILL.md") << "---\nname: " << own << "\ndescription: mine\n---\n\nMine.\n";
  }
  engine.exec("UPDATE agents SET skills = '[\"own-b\",\"cv-stale\",\"own-a\"]' WHERE id = 'L1'");
  auto more = sync(skill_answer("a1", std::string(code_review) + R"(,{"id":"k0","name":"alpha","text":"A"})"));
  ASSERT_TRUE(more) << more.error();
  EXPECT_FALSE(*more);
  EXPECT_EQ(skill_file("cv-code-review"), "---\nname: cv-code-review\ndescription: \"Review code well\"\n---\n\nDo it.\n");
  EXPECT_EQ(skill_file("cv-alpha"), "---\nname: cv-alpha\ndescription: \"\"\n---\n\nA\n");
  EXPECT_EQ(rows(), "k0:L1:cv-alpha k1:L1:cv-code-review");
  EXPECT_EQ(engine.scalar("SELECT version FROM connector_skills WHERE remote_id = 'k1'"), "2");
  EXPECT_EQ(chosen("L1"), (std::vector<std::string>{"own-b", "own-a", "cv-alpha", "cv-code-review"}));
  EXPECT_EQ(engine.scalar("SELECT skill_cursor FROM connector_agents WHERE remote_id = 'a1'"), "4");
  // Nothing of the staging is left.
  EXPECT_TRUE(fs::is_empty(engine.core()->data_dir / "cache" / "skills"));
}

TEST_F(SkillSync, RenamesAndInvalidVersionsRemoveTheEarlierSkill) {
  ASSERT_TRUE(sync(skill_answer("a1", code_review)));
  struct Case {
    const char* what;
    std::string item;
    std::string row;  // connector_skills afterwards
    bool old_kept;
  };
  const Case cases[] = {
      {"renamed", R"({"id":"k1","name":"review","text":"x"})", "k1:L1:cv-review", false},
      {"capital letter", R"({"id":"k1","name":"Code_Review","text":"x"})", "<null>", false},
      {"leading dash", R"({"id":"k1","name":"-code","text":"x"})", "<null>", false},
      {"41 characters", R"({"id":"k1","name":")" + std::string(41, 'a') + R"(","text":"x"})", "<null>", false},
      {"white-space text", R"({"id":"k1","name":"code-review","text":" \n "})", "<null>", false},
      {"deleted", R"({"id":"k1","name":"code-review","text":"x","deleted":true})", "<null>", false},
      {"same name again", R"({"id":"k1","name":"code-review","text":"again"})", "k1:L1:cv-code-review", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(sync(skill_answer("a1", code_review)));
    ASSERT_TRUE(sync(skill_answer("a1", c.item)));
    EXPECT_EQ(rows(), c.row);
    EXPECT_EQ(fs::exists(library("cv-code-review")), c.old_kept);
    auto names = chosen("L1");
    EXPECT_EQ(std::ranges::count(names, "cv-code-review"), c.old_kept ? 1 : 0);
  }
}

TEST_F(SkillSync, ALibrarySkillTwoAgentsShareStaysUntilTheLastOneDropsIt) {
  ASSERT_TRUE(sync(skill_answer("a1", code_review)));
  ASSERT_TRUE(sync(skill_answer("a2", R"({"id":"k2","name":"code-review","text":"Do it."})")));
  ASSERT_TRUE(sync(skill_answer("a1", R"({"id":"k1","deleted":true})")));
  EXPECT_TRUE(fs::exists(library("cv-code-review") / "SKILL.md"));
  EXPECT_EQ(chosen("L2"), std::vector<std::string>{"cv-code-review"});
  EXPECT_EQ(chosen("L1"), std::vector<std::string>{});
  ASSERT_TRUE(sync(skill_answer("a2", R"({"id":"k2","deleted":true})")));
  EXPECT_FALSE(fs::exists(library("cv-code-review")));
}

TEST_F(SkillSync, AFailedInstallKeepsTheCursorAndAsksForMore) {
  auto more = sync(R"({"agents":[{"id":"nobody","more":true,"cursor":1,"items":[]},
                                 {"id":"a1","more":false,"cursor":7,"items":[]}]})");
  ASSERT_TRUE(more);
  EXPECT_FALSE(*more);
  EXPECT_EQ(engine.scalar("SELECT skill_cursor FROM connector_agents WHERE remote_id = 'a1'"), "7");

  // The staging folder cannot be made: its parent is a file.
  fs::create_directories(engine.core()->data_dir / "cache");
  std::ofstream(engine.core()->data_dir / "cache" / "skills") << "x";
  more = sync(skill_answer("a1", R"({"id":"k0","name":"alpha","text":"A"})", 9));
  ASSERT_TRUE(more);
  EXPECT_TRUE(*more);
  EXPECT_EQ(engine.scalar("SELECT skill_cursor FROM connector_agents WHERE remote_id = 'a1'"), "7");
  EXPECT_EQ(rows(), "<null>");
}

}  // namespace
}  // namespace pellakin::connector
