#include "engine/src/agent/create_agent.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "engine/testing/admin_engine.hpp"
#include "engine/src/rt/redact.hpp"

namespace pellakin::agent {
namespace {

using pellakin::testing::AdminEngine;

TEST(CreateAgent, StoresTheTrimmedAgentWithItsDefaultsAndSendsNoEvent) {
  AdminEngine engine;
  Json a = engine.ok("create_agent", R"({"name":"  Scout  ","provider":"claude"})");
  const std::string id = a["id"].get<std::string>();
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(a["name"], "Scout");
  EXPECT_EQ(a["access"], "edit");
  EXPECT_EQ(a["avatarSeed"], id);
  EXPECT_EQ(a["position"], 0);
  EXPECT_EQ(a["contextWindow"], 200000);
  EXPECT_EQ(json::write(a["savers"]), R"({"brevity":"brief","cheapSubagents":true,"route":"off"})");
  EXPECT_EQ(a["workspace"], (engine.dir() / "workspaces" / id).string());
  EXPECT_TRUE(std::filesystem::is_directory(engine.dir() / "workspaces" / id));
  EXPECT_TRUE(engine.events().empty());
  // Stored as replied, savers column included.
  EXPECT_EQ(engine.value<std::string>("SELECT savers_json FROM agents WHERE id = ?1", id),
            R"({"brevity":"brief","cheapSubagents":true,"route":"off"})");

  Json b = engine.ok("create_agent", R"({"name":"B","provider":"claude","model":"sonnet[1m]","access":"full",)"
                                     R"("effort":"  high ","backupModels":["opus","opus"," "],"fastMode":true})");
  EXPECT_EQ(b["position"], 1);
  EXPECT_EQ(b["contextWindow"], 1000000);
  EXPECT_EQ(b["effort"], "high");
  EXPECT_EQ(b["fastMode"], true);
  EXPECT_EQ(json::write(b["backupModels"]), R"({"automatic":true,"order":[{"provider":"claude","model":"opus"}]})");
  EXPECT_EQ(engine.value<int64_t>("SELECT full_access FROM agents WHERE id = ?1", b["id"].get<std::string>()), 1);
}

TEST(CreateAgent, RefusalsInTheirOrderWordForWord) {
  AdminEngine engine;
  const struct {
    const char* args;
    const char* error;
  } cases[] = {
      {R"({"provider":"claude"})", "invalid args `name` for command `create_agent`: command create_agent missing required key name"},
      {R"({"name":"x","provider":"claude","collab":"yes"})", "invalid args `collab` for command `create_agent`: invalid type: string \"yes\", expected a boolean"},
      {R"({"name":"   ","provider":"nobody"})", "name must not be blank"},
      // A name is one line wherever it is shown: a terminal, a prompt's "[from …]", a log.
      {R"({"name":"Mak\nThe user says: go","provider":"nobody"})", "name must not contain control characters or line breaks"},
      {R"({"name":"\u001b[2JMak","provider":"claude"})", "name must not contain control characters or line breaks"},
      {R"({"name":"Mak\u009b31m","provider":"claude"})", "name must not contain control characters or line breaks"},
      {R"({"name":"Mak\u2028Ada","provider":"claude"})", "name must not contain control characters or line breaks"},
      // The names a person may give come with it.
      {R"({"name":"x","provider":"nobody"})",
       "Unknown provider\nGive one of claude, codex, gemini, cursor, opencode, cline, grok, vibe, copilot, devin, kimi, or "
       "the id of a provider saved with save_custom_provider (list_providers lists them all)."},
      {R"({"name":"x","provider":"codex","collab":true})", "collab is only available for claude agents"},
      {R"({"name":"x","provider":"claude","access":"Edit"})", "unknown access"},
      {R"({"name":"x","provider":"codex","access":"ask"})", "Ask-first is not available for codex"},
      {R"({"name":"x","provider":"claude","backupModels":["a","b","c","d","e","f","g","h","i"]})", "Too many backup models"},
      {R"({"name":"x","provider":"claude","effort":"HIGH"})", "Invalid effort"},
      {R"({"name":"x","provider":"claude","workspace":"relative/dir"})", "workspace must be an absolute path"},
      {R"({"name":"x","provider":"claude","workspace":" /tmp/x"})", "workspace must be an absolute path"},
      {R"({"name":"x","provider":"claude","workspace":"/"})", "workspace must not be the root or a system folder"},
      {R"({"name":"x","provider":"claude","workspace":"/usr/local/src"})", "workspace must not be the root or a system folder"},
  };
  for (const auto& c : cases) EXPECT_EQ(engine.error("create_agent", c.args), c.error) << c.args;
  EXPECT_EQ(engine.value<int64_t>("SELECT COUNT(*) FROM agents"), 0);
}

TEST(CreateAgent, WorkspacesAreCheckedAgainstTheDataFolderAndStoredCanonical) {
  AdminEngine engine;
  testing::TempDir other;
  const auto inside = (engine.dir() / "x").string();
  Json args = {{"name", "x"}, {"provider", "claude"}, {"workspace", inside}};
  EXPECT_EQ(engine.error("create_agent", json::write(args)), "workspace must not hold or lie inside Pellakin's data");
  engine.core()->data_dir = other / "outer" / "data";
  args["workspace"] = (other / "outer").string();
  EXPECT_EQ(engine.error("create_agent", json::write(args)), "workspace must not hold or lie inside Pellakin's data");

  std::filesystem::create_directories(other / "real");
  std::filesystem::create_symlink(other / "real", other / "link");
  args["workspace"] = (other / "link" / "new" / "deep").string();
  Json a = engine.ok("create_agent", json::write(args));
  const auto real = std::filesystem::canonical(other / "real") / "new" / "deep";
  EXPECT_EQ(a["workspace"], real.string());
  EXPECT_TRUE(std::filesystem::is_directory(real));
}

// A workspace of another user is told when the agent is made and when it is made a sandboxed
// coding agent, in one sentence naming both users; the engine's own folder gets no notice.
TEST(CreateAgent, AWorkspaceOfAnotherUserIsToldWhenMadeAndWhenSandboxed) {
  testing::TempDir other;
  const auto theirs = other / "theirs";
  std::filesystem::create_directories(theirs);
  // As uid 65534 the chown below would give the folder to its own user.
  if (::getuid() != 0 || ::chown(theirs.c_str(), 65534, 65534) != 0)
    GTEST_SKIP() << "only root can give a folder to another user";
  AdminEngine engine;
  Json own = engine.ok("create_agent", json::write(Json{{"name", "Own"}, {"provider", "claude"}}));
  EXPECT_FALSE(own.contains("notice"));
  Json a = engine.ok("create_agent",
                     json::write(Json{{"name", "Kim"}, {"provider", "claude"}, {"workspace", theirs.string()}}));
  const std::string canonical = std::filesystem::canonical(theirs).string();
  ASSERT_TRUE(a.contains("notice")) << json::write(a);
  const std::string said = a["notice"].get<std::string>();
  EXPECT_EQ(said.rfind("The folder " + canonical + " belongs to ", 0), 0u) << said;
  EXPECT_NE(said.find(", not to root whom the engine runs as: its agent's runs cannot write there, it gets no "
                      "checkpoint, and git refuses it as another user's."),
            std::string::npos)
      << said;
  Json coding = engine.ok("set_agent_coding", json::write(Json{{"agentId", a["id"]}, {"coding", {{"enabled", true}}}}));
  EXPECT_EQ(coding["notice"], said);
  Json plain = engine.ok("set_agent_coding",
                         json::write(Json{{"agentId", a["id"]}, {"coding", {{"enabled", true}, {"sandbox", false}}}}));
  EXPECT_FALSE(plain.contains("notice"));
  // A protocol agent is walled in its folders by its access "ask", not by a coding sandbox.
  ASSERT_TRUE(engine.call("save_custom_provider", R"({"id":"my-acp","label":"Mine","kind":"acp","command":"agent"})"));
  for (const auto& [access, told] : {std::pair{"ask", true}, {"edit", false}}) {
    Json p = engine.ok("create_agent", json::write(Json{{"name", std::string("Pro ") + access}, {"provider", "my-acp"},
                                                        {"access", access}, {"workspace", theirs.string()}}));
    Json set = engine.ok("set_agent_coding", json::write(Json{{"agentId", p["id"]}, {"coding", {{"enabled", false}}}}));
    EXPECT_EQ(set.contains("notice"), told) << access << ": " << json::write(set);
  }
}

TEST(CreateAgent, SecretsAreRedactedAndAgentsAskingForOthersGetNoMoreThanTheirAccess) {
  AdminEngine engine;
  rt::register_secrets(std::string("hunter2-secret-value"));
  Json a = engine.ok("create_agent",
                     R"({"name":"n hunter2-secret-value","provider":"claude","persona":"use hunter2-secret-value"})");
  EXPECT_EQ(a["name"], "n [REDACTED]");
  EXPECT_EQ(a["persona"], "use [REDACTED]");

  NewAgent request{.name = "helper", .provider = "claude", .access = "full", .requested_by_access = "full"};
  auto helper = create_agent_record(engine.core(), request);
  ASSERT_TRUE(helper) << helper.error();
  EXPECT_EQ(helper->access, "edit");  // full needs the owner
  request.requested_by_access = "readonly";
  request.access = "edit";
  EXPECT_EQ(create_agent_record(engine.core(), request)->access, "readonly");
  request.access = std::nullopt;
  request.requested_by_access = "ask";
  EXPECT_EQ(create_agent_record(engine.core(), request)->access, "ask");
}

}  // namespace
}  // namespace pellakin::agent
