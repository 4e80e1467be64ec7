#include "engine/src/agent/update_agent.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/testing/admin_engine.hpp"
#include "engine/src/providers/model_cache.hpp"
#include "engine/src/providers/provider_resolution.hpp"

namespace pellakin::agent {
namespace {

using pellakin::testing::AdminEngine;

class UpdateAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    Json a = engine.ok("create_agent", R"({"name":"Ann","provider":"claude","model":"opus","effort":"high"})");
    id = a["id"].get<std::string>();
    engine.clear_events();
  }
  Json update(const std::string& fields) { return engine.ok("update_agent", R"({"id":")" + id + "\"" + fields + "}"); }
  std::string refused(const std::string& fields) {
    return engine.error("update_agent", R"({"id":")" + id + "\"" + fields + "}");
  }
  std::vector<std::string> notes() {
    std::vector<std::string> out;
    engine.core()->with_db([&](sqlite::Database& db) {
      auto st = db.query("SELECT content FROM messages WHERE agent_id = ?1 AND role = 'system' ORDER BY id", id).value();
      while (st.step().value()) out.push_back(st.text(0));
    });
    return out;
  }
  AdminEngine engine;
  std::string id;
};

TEST_F(UpdateAgent, ChangesTheGivenFieldsAndSendsOneAgentEvent) {
  Json a = update(R"(,"name":"  Bea ","title":"  Lead  ","description":"   ","notify":" off ","avatarSeed":"",)"
                  R"("pinned":true,"planFirst":true)");
  EXPECT_EQ(a["name"], "Bea");
  EXPECT_EQ(a["title"], "  Lead  ");
  EXPECT_TRUE(a["description"].is_null());
  EXPECT_EQ(a["notify"], "off");
  EXPECT_EQ(a["avatarSeed"], id);
  EXPECT_EQ(a["pinned"], true);
  EXPECT_EQ(a["planFirst"], true);
  ASSERT_EQ(engine.events("agent://agent").size(), 1u);
  EXPECT_EQ(engine.events("agent://agent")[0]["name"], "Bea");
  EXPECT_EQ(engine.value<std::string>("SELECT name FROM agents WHERE id = ?1", id), "Bea");

  engine.clear_events();
  Json same = update("");
  EXPECT_EQ(same["name"], "Bea");
  EXPECT_EQ(engine.event_names(), std::vector<std::string>{"agent://agent"});

  // A name stored before line breaks were refused, sent back unchanged beside another field.
  engine.exec_args("UPDATE agents SET name = ?2 WHERE id = ?1", id, "Bea\nOld");
  Json kept = update(R"(,"name":" Bea\nOld ","pinned":false)");
  EXPECT_EQ(kept["name"], "Bea\nOld");
  EXPECT_EQ(kept["pinned"], false);
  EXPECT_EQ(refused(R"(,"name":"Bea\nNew")"), "name must not contain control characters or line breaks");
}

TEST_F(UpdateAgent, RefusalsLeaveTheRowAndSendNothing) {
  std::string long_name;
  for (int i = 0; i < 201; ++i) long_name += "é";
  const struct {
    std::string fields;
    std::string error;
  } cases[] = {
      {R"(,"name":"  ")", "name must not be blank"},
      {R"(,"name":"Bea\tBo")", "name must not contain control characters or line breaks"},
      {R"(,"name":"Bea\u2029Bo")", "name must not contain control characters or line breaks"},
      {R"(,"name":")" + long_name + "\"", "name is longer than 200 characters"},
      {R"(,"model":"--permission-mode")",
       "Unknown model --permission-mode: a model name must not begin with - (a program takes it for an option)"},
      {R"(,"model":" -p")", "Unknown model  -p: a model name must not begin with - (a program takes it for an option)"},
      {R"(,"model":"opus\n--yolo")", R"(Unknown model opus\n--yolo: a model name must not hold control characters)"},
      {R"(,"model":"opus\u007f")", R"(Unknown model opus\u007f: a model name must not hold control characters)"},
      // Around the name too: the text is stored and handed on as it stands.
      {R"(,"model":"opus\n")", R"(Unknown model opus\n: a model name must not hold control characters)"},
      {R"(,"model":"\topus")", R"(Unknown model \topus: a model name must not hold control characters)"},
      {R"(,"model":"opus\u0085")", R"(Unknown model opus\u0085: a model name must not hold control characters)"},
      {R"(,"backupModels":["sonnet","-p"])",
       "Unknown model -p: a model name must not begin with - (a program takes it for an option)"},
      {R"(,"backupModels":{"automatic":true,"order":[{"provider":"claude","model":"son\u009bnet"}]})",
       R"(Unknown model son\u009bnet: a model name must not hold control characters)"},
      {R"(,"effort":"High")", "Invalid effort"},
      {R"(,"notify":"Off")", "Unknown notify level"},
      {R"(,"access":"edit ")", "unknown access"},
      {R"(,"provider":"nobody")", providers::unknown_provider_text()},
      {R"(,"provider":"codex","access":"ask")", "Ask-first is not available for codex"},
      {R"(,"collab":true,"provider":"codex")", "collab is only available for claude agents"},
      {R"(,"sectionId":99)", "Unknown section"},
      {R"(,"backupModels":"opus")",
       "invalid args `backupModels` for command `update_agent`: data did not match any variant of untagged enum BackupInput"},
  };
  for (const auto& c : cases) EXPECT_EQ(refused(c.fields), c.error) << c.fields;
  EXPECT_EQ(engine.error("update_agent", R"({"id":"nope"})"), "agent not found");
  EXPECT_TRUE(engine.events().empty());
  EXPECT_EQ(engine.value<std::string>("SELECT provider || model || effort FROM agents WHERE id = ?1", id), "claudeopushigh");
}

// Two updates asked for at once, each allowed on the row as it was before either wrote: the
// one writing second is judged on the row the first left, so codex never stores "ask"; and a
// provider deleted in between is not stored.
TEST_F(UpdateAgent, ChecksAreJudgedOnTheRowAnotherChangeLeft) {
  AgentUpdate to_codex, to_ask;
  to_codex.provider = "codex";
  to_ask.access = "ask";
  const struct {
    const char* first;  // applied whole
    const AgentUpdate& second;
    const char* stored;
  } cases[] = {{R"(,"provider":"codex")", to_ask, "codex edit"}, {R"(,"access":"ask")", to_codex, "claude ask"}};
  for (const auto& c : cases) {
    id = engine.ok("create_agent", R"({"name":"Bo","provider":"claude"})")["id"].get<std::string>();
    update(c.first);
    auto second = engine.core()->with_db([&](sqlite::Database& db) {
      UpdateEffects effects;
      return update_agent_row(db, id, c.second, effects);
    });
    ASSERT_FALSE(second) << c.first;
    EXPECT_EQ(second.error(), "Ask-first is not available for codex");
    EXPECT_EQ(engine.value<std::string>("SELECT provider || ' ' || access FROM agents WHERE id = ?1", id), c.stored);
  }
  // A provider deleted after the update was asked for, while no agent was on it yet.
  id = engine.ok("create_agent", R"({"name":"Cy","provider":"claude"})")["id"].get<std::string>();
  ASSERT_TRUE(engine.call("save_custom_provider", R"({"id":"my-acp","label":"Mine","kind":"acp","command":"agent"})"));
  ASSERT_TRUE(engine.call("delete_custom_provider", R"({"id":"my-acp"})"));
  AgentUpdate to_deleted;
  to_deleted.provider = "my-acp";
  auto late = engine.core()->with_db([&](sqlite::Database& db) {
    UpdateEffects effects;
    return update_agent_row(db, id, to_deleted, effects);
  });
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), providers::unknown_provider_text());
  EXPECT_EQ(engine.value<std::string>("SELECT provider FROM agents WHERE id = ?1", id), "claude");
}

// Where the engine has found what a provider offers (an agent-protocol agent's announced list),
// a model outside it is refused, in an update and at creation; claude and codex take full ids
// their lists do not name, and a provider not asked yet is taken at its word.
TEST_F(UpdateAgent, AModelIsCheckedAgainstWhatItsProviderIsKnownToOffer) {
  ASSERT_TRUE(engine.call("save_custom_provider", R"({"id":"my-acp","label":"Mine","kind":"acp","command":"agent"})"));
  // What some provider takes is taken where no list decides: Claude on Vertex's dated ids, a
  // model served under its path, a name with a space.
  for (const char* model : {"claude-opus-4-5-20251101", "claude-sonnet-4@20250514", "/models/llama-3", "opus 4",
                            "us.anthropic.claude-sonnet-4-5-v1:0"}) {
    EXPECT_EQ(update(fmt::format(R"(,"model":"{}")", model))["model"], model);
  }
  EXPECT_EQ(update(R"(,"provider":"codex","model":"@preset/fast")")["model"], "@preset/fast");
  EXPECT_EQ(update(R"(,"provider":"claude")")["provider"], "claude");
  EXPECT_EQ(update(R"(,"provider":"my-acp","model":"ghost")")["model"], "ghost");
  engine.core()->with_db([](sqlite::Database& db) {
    const std::vector<providers::Listed> offered = {
        {{.id = "fast-1", .name = "Fast One"}, std::nullopt},
        {{.id = "alias", .name = "alias"}, "real-2"},
        {{.id = "old-1", .name = "old-1", .hidden = true}, std::nullopt},
    };
    ASSERT_TRUE(providers::write_provider_models_cache(db, "my-acp", offered));
  });
  engine.clear_events();
  const std::string not_offered =
      "my-acp does not offer the model ghost-2; it offers fast-1, alias (`list_models` with refresh asks it again)";
  EXPECT_EQ(refused(R"(,"model":"ghost-2")"), not_offered);
  EXPECT_EQ(engine.error("create_agent", R"({"name":"Cy","provider":"my-acp","model":"ghost-2"})"), not_offered);
  EXPECT_EQ(engine.value<int64_t>("SELECT COUNT(*) FROM agents"), 1);
  EXPECT_TRUE(engine.events().empty());
  EXPECT_EQ(engine.value<std::string>("SELECT model FROM agents WHERE id = ?1", id), "ghost");
  // By id, by display name in any case, by the model an alias stands for; a hidden one too.
  for (const char* model : {"fast-1", "FAST ONE", "real-2", "old-1"}) {
    EXPECT_EQ(update(fmt::format(R"(,"model":"{}")", model))["model"], model);
  }
  EXPECT_TRUE(update(R"(,"model":"")")["model"].is_null());
  // An endpoint takes names its list does not show (a model's tag left out).
  ASSERT_TRUE(engine.call("save_custom_provider",
                          R"({"id":"my-llm","label":"Local","kind":"endpoint","baseUrl":"http://127.0.0.1:9/v1"})"));
  engine.core()->with_db([](sqlite::Database& db) {
    ASSERT_TRUE(providers::write_provider_models_cache(db, "my-llm", {{{.id = "llama3:latest", .name = "llama3:latest"}, {}}}));
  });
  EXPECT_EQ(update(R"(,"provider":"my-llm","model":"llama3")")["model"], "llama3");
}

TEST_F(UpdateAgent, SwitchingProviderHandsSessionsOverClearsRulesAndPostsTheNote) {
  engine.exec("UPDATE agents SET session_id = 'main-claude', context_tokens = 500, collab = 1, fast_mode = 1 WHERE id = '" +
              id + "'");
  engine.exec("INSERT INTO approval_rules (agent_id, tool, created_at) VALUES ('" + id + "', 'Bash', 1)");
  Json a = update(R"(,"provider":"codex")");
  EXPECT_EQ(a["provider"], "codex");
  EXPECT_EQ(a["model"], "gpt-6-luna");  // the provider's default
  EXPECT_TRUE(a["sessionId"].is_null());
  EXPECT_EQ(a["contextTokens"], 0);
  EXPECT_EQ(a["contextWindow"], 272000);
  EXPECT_EQ(a["collab"], false);
  EXPECT_EQ(a["fastMode"], false);
  EXPECT_EQ(engine.value<int64_t>("SELECT COUNT(*) FROM approval_rules WHERE agent_id = ?1", id), 0);
  EXPECT_EQ(engine.value<std::string>(
                "SELECT session_id FROM provider_sessions WHERE agent_id = ?1 AND provider = 'claude' AND thread_id = 0", id),
            "main-claude");
  EXPECT_EQ(notes(), std::vector<std::string>{"Now using codex, in a new session"});
  EXPECT_EQ(engine.events("agent://agent").size(), 1u);
}

TEST_F(UpdateAgent, AFailingLaterCheckKeepsSessionsAndRulesOfAProviderSwitch) {
  engine.exec("UPDATE agents SET session_id = 'keep' WHERE id = '" + id + "'");
  engine.exec("INSERT INTO approval_rules (agent_id, tool, created_at) VALUES ('" + id + "', 'Bash', 1)");
  EXPECT_EQ(refused(R"(,"provider":"codex","sectionId":42)"), "Unknown section");
  EXPECT_EQ(engine.value<int64_t>("SELECT COUNT(*) FROM approval_rules WHERE agent_id = ?1", id), 1);
  EXPECT_EQ(engine.value<std::string>("SELECT session_id FROM agents WHERE id = ?1", id), "keep");
  EXPECT_EQ(engine.value<int64_t>("SELECT COUNT(*) FROM provider_sessions"), 0);
}

TEST_F(UpdateAgent, RunningAgentsRefuseResetsAndResetsPostTheirNotes) {
  engine.exec("UPDATE agents SET status = 'running', session_id = 's1' WHERE id = '" + id + "'");
  EXPECT_EQ(refused(R"(,"resetSession":true)"), "Agent is running");
  EXPECT_EQ(refused(R"(,"hidden":true)"), "Agent is running");
  EXPECT_EQ(update(R"(,"name":"Busy")")["name"], "Busy");
  engine.exec("UPDATE agents SET status = 'idle' WHERE id = '" + id + "'");
  engine.exec("INSERT INTO provider_sessions (agent_id, thread_id, provider, session_id) VALUES ('" + id +
              "', 0, 'claude', 's1'), ('" + id + "', 7, 'claude', 't7')");
  Json a = update(R"(,"resetSession":true,"persona":"new")");
  EXPECT_TRUE(a["sessionId"].is_null());
  EXPECT_EQ(engine.value<int64_t>("SELECT COUNT(*) FROM provider_sessions WHERE agent_id = ?1", id), 1);
  EXPECT_EQ(notes(), std::vector<std::string>{"New chat started"});
}

TEST_F(UpdateAgent, ChangedInstructionsStartANewSessionOnlyWhenTheyDiffer) {
  engine.exec("UPDATE agents SET session_id = 's1', context_tokens = 9 WHERE id = '" + id + "'");
  update(R"(,"planFirst":false)");  // no change of the appended text
  EXPECT_TRUE(notes().empty());
  Json a = update(R"(,"persona":"Be brief.")");
  EXPECT_TRUE(a["sessionId"].is_null());
  EXPECT_EQ(a["contextTokens"], 0);
  EXPECT_EQ(notes(), std::vector<std::string>{"Instructions changed, started a new session"});
  EXPECT_EQ(engine.events("agent://agent").back()["sessionId"], nullptr);
}

TEST_F(UpdateAgent, AccessLimitsRevokeGrants) {
  engine.exec("UPDATE agents SET github = 1 WHERE id = '" + id + "'");
  engine.exec("INSERT INTO vault_entries (name, created_at) VALUES ('TOKEN', 1)");
  engine.exec("INSERT INTO agent_vault (agent_id, name) VALUES ('" + id + "', 'TOKEN')");
  Json a = update(R"(,"access":"ask")");
  EXPECT_EQ(a["github"], false);
  EXPECT_EQ(json::write(a["vaultNames"]), R"(["TOKEN"])");
  a = update(R"(,"access":"readonly")");
  EXPECT_EQ(json::write(a["vaultNames"]), "[]");
  a = update(R"(,"access":"full")");
  EXPECT_EQ(engine.value<int64_t>("SELECT full_access FROM agents WHERE id = ?1", id), 1);
}

TEST_F(UpdateAgent, BackupModelsPairNamesWithTheProviderBeforeTheUpdate) {
  Json a = update(R"(,"backupModels":["sonnet","sonnet"," "],"provider":"codex")");
  EXPECT_EQ(json::write(a["backupModels"]), R"({"automatic":true,"order":[{"provider":"claude","model":"sonnet"}]})");
  a = update(R"(,"backupModels":[])");
  EXPECT_TRUE(a["backupModels"].is_null());
  EXPECT_EQ(refused(R"(,"backupModels":["1","2","3","4","5","6","7","8","9"])"), "Too many backup models");
  EXPECT_EQ(engine.error("create_agent", R"({"name":"Cy","provider":"claude","backupModels":["--yolo"]})"),
            "Unknown model --yolo: a model name must not begin with - (a program takes it for an option)");
}

}  // namespace
}  // namespace pellakin::agent
