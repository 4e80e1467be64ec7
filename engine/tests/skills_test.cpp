// Skills end to end: `pellakin serve` driven through /rpc by a paired device: the skill
// sources, an agent's chosen skills seeded into its workspace with the lock file, and the
// library's digests checked against a digest computed apart from the engine.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "base/json/json.hpp"
#include "base/process/process.hpp"
#include "base/text/utf8.hpp"
#include "engine/testing/claude_serve.hpp"

namespace pellakin::e2e {
namespace {

using namespace pellakin::testing;
namespace skfs = std::filesystem;

std::string independent_digest(const skfs::path& folder) {
  process::Command command("/usr/bin/python3");
  command.args({std::string(PELLAKIN_FAKES_DIR) + "/../support/skill_digest.py", folder.string()});
  auto out = process::run(std::move(command));
  if (!out || !out->status.success()) return "(digest script failed)";
  return std::string(text::trim(out->out));
}

std::vector<std::string> entries(const skfs::path& folder) {
  std::vector<std::string> names;
  if (!skfs::exists(folder)) return names;
  for (const auto& e : skfs::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Skills, ChosenSkillsReachTheWorkspaceWithTheLockFile) {
  ClaudeServe road(R"({"steps": []})");
  ASSERT_TRUE(road.ready()) << road.why();

  auto sources = road.rpc("list_skill_sources", Json::object());
  ASSERT_TRUE(sources && sources->size() >= 2);
  EXPECT_EQ((*sources)[0]["id"], "anthropics-skills");
  EXPECT_EQ((*sources)[0]["builtin"], true);
  EXPECT_EQ(json::write((*sources)[1]),
            R"({"id":"pellakin-skills","url":"pellakin://skills","label":"Pellakin skills","builtin":true})");

  std::string agent = road.add_agent("Mia");
  ASSERT_FALSE(agent.empty());
  const skfs::path ws = road.folder("ws-Mia");
  auto updated =
      road.rpc("set_agent_skills", Json{{"agentId", agent}, {"names", {"unslop-ui", "unslop-ui", "safe-deploy"}}});
  ASSERT_TRUE(updated) << road.rpc_error("set_agent_skills", Json{{"agentId", agent}, {"names", {"safe-deploy"}}});
  EXPECT_EQ((*updated)["id"], agent);
  EXPECT_EQ((*updated)["skills"], Json::parse(R"(["unslop-ui","safe-deploy"])"));
  for (const char* root : {".claude/skills", ".agents/skills"})
    EXPECT_EQ(entries(ws / root), (std::vector<std::string>{"safe-deploy", "unslop-ui"})) << root;
  EXPECT_EQ(entries(road.data() / "skills"), (std::vector<std::string>{"safe-deploy", "unslop-ui"}));

  auto library = road.rpc("list_skills", Json::object());
  ASSERT_TRUE(library);
  ASSERT_EQ(library->size(), 2u);
  std::map<std::string, std::string> hashes;
  for (const auto& skill : *library) {
    EXPECT_EQ(skill["source"], "library");
    EXPECT_EQ(skill["hash"], independent_digest(skill["path"].get<std::string>())) << skill["name"];
    hashes[skill["name"]] = skill["hash"];
  }
  EXPECT_EQ(read_file(ws / ".pellakin/skills-lock.json"),
            "{\n  \"skills\": {\n    \"safe-deploy\": \"" + hashes["safe-deploy"] + "\",\n    \"unslop-ui\": \"" +
                hashes["unslop-ui"] + "\"\n  }\n}");
  auto in_workspace = road.rpc("list_skills", Json{{"agentId", agent}});
  ASSERT_TRUE(in_workspace && in_workspace->size() == 2u);
  EXPECT_EQ((*in_workspace)[1]["source"], "agent");
  EXPECT_EQ((*in_workspace)[1]["hash"], independent_digest(ws / ".claude/skills/unslop-ui"));

  // The user's edit makes the copy theirs.
  std::ofstream(ws / ".claude/skills/unslop-ui/SKILL.md", std::ios::app) << "\nMy own rule.\n";
  EXPECT_EQ(road.rpc_error("set_agent_skills", Json{{"agentId", agent}, {"names", {"unslop-ui", "safe-deploy"}}}),
            "Skill folder already exists: unslop-ui");
  auto dropped = road.rpc("set_agent_skills", Json{{"agentId", agent}, {"names", {"safe-deploy"}}});
  ASSERT_TRUE(dropped);
  EXPECT_EQ((*dropped)["skills"], Json::parse(R"(["safe-deploy"])"));
  EXPECT_NE(read_file(ws / ".claude/skills/unslop-ui/SKILL.md").find("My own rule."), std::string::npos);
  EXPECT_EQ(read_file(ws / ".pellakin/skills-lock.json"),
            "{\n  \"skills\": {\n    \"safe-deploy\": \"" + hashes["safe-deploy"] + "\"\n  }\n}");

  // A workspace whose .claude is a link gets nothing, there or through the link.
  std::string other = road.add_agent("Noa");
  const skfs::path outside = road.folder("outside");
  skfs::create_directories(outside);
  skfs::create_directories(road.folder("ws-Noa"));
  skfs::create_directory_symlink(outside, road.folder("ws-Noa") / ".claude");
  EXPECT_EQ(road.rpc_error("set_agent_skills", Json{{"agentId", other}, {"names", {"safe-deploy"}}}),
            ".claude/skills is a symlink in the workspace");
  EXPECT_TRUE(entries(outside).empty());
  EXPECT_EQ(entries(road.folder("ws-Noa")), std::vector<std::string>{".claude"});
  EXPECT_EQ(road.rpc("list_skills", Json{{"agentId", other}}), Json::array());
}

}  // namespace
}  // namespace pellakin::e2e
