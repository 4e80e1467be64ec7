#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/core/clock.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/src/vault/composio_agent_commands.hpp"
#include "engine/src/vault/composio_catalogue.hpp"
#include "engine/src/vault/composio_client.hpp"
#include "engine/src/vault/composio_commands.hpp"
#include "engine/src/vault/composio_connections.hpp"
#include "engine/src/core/event_hub.hpp"
#include "engine/src/vault/composio_state.hpp"
#include "engine/testing/https_fake.hpp"
#include "engine/testing/vault_engine.hpp"

namespace pellakin::vault {
namespace {

using pellakin::testing::ScopedEnv;
using pellakin::testing::VaultEngine;

// A test engine whose Composio is the scripted one (fakes/fake_composio) and whose `curl` logs
// its arguments and configuration before it runs the real curl.
struct ComposioTest : ::testing::Test {
  ComposioTest() {
    EXPECT_TRUE(fake.started()) << "the fake Composio did not start";
    ca.emplace("CURL_CA_BUNDLE", fake.cert());
    override_composio_base(fake.url());
    std::string log = (engine.dir().path() / "curl").string();
    engine.tool("curl", "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + log + ".argv\ncat > " + log +
                            ".config\nexec /usr/bin/curl \"$@\" < " + log + ".config\n");
  }
  ~ComposioTest() override { override_composio_base(std::nullopt); }

  void scenario(const std::string& json) { fake.dir().write("scenario.json", json); }
  std::vector<Json> requests() const { return testing::read_json_lines(fake.dir().path() / "requests.jsonl"); }
  std::string curl_log(const std::string& which) const {
    return testing::read_file(engine.dir().path() / ("curl." + which));
  }
  Json status() { return json::parse(engine.call("composio_status").value()).value(); }
  // A saved key, as composio_save_key leaves it.
  void save_key(const std::string& key = "k_123") {
    scenario(R"({"GET /toolkits?limit=1":[{"status":200,"json":{"items":[]}}]})");
    ASSERT_TRUE(engine.call("composio_save_key", json::write(Json{{"key", key}})).has_value());
  }

  pellakin::testing::HttpsFake fake{std::string(PELLAKIN_FAKES_DIR) + "/fake_composio"};
  std::optional<ScopedEnv> ca;
  VaultEngine engine;
};

TEST(ComposioStatusReply, MembersInOrderWithTheRateLimitNestedOrNull) {
  ComposioStatus status;
  status.enabled = true;
  status.has_key = true;
  status.user_id = "pk_0123456789abcdef";
  status.rate_limit = ComposioRateLimit{100, std::nullopt, 60, 1700000000000};
  status.last_error = "Composio is busy";
  EXPECT_EQ(composio_status_json(status),
            R"({"enabled":true,"hasKey":true,"userId":"pk_0123456789abcdef",)"
            R"("rateLimit":{"limit":100,"remaining":null,"windowSeconds":60,"at":1700000000000},)"
            R"("lastError":"Composio is busy"})");
  EXPECT_EQ(composio_status_json({}),
            R"({"enabled":false,"hasKey":false,"userId":null,"rateLimit":null,"lastError":null})");
}

TEST_F(ComposioTest, FreshStatusAndSavingAKey) {
  EXPECT_EQ(engine.call("composio_status").value(),
            R"({"enabled":false,"hasKey":false,"userId":null,"rateLimit":null,"lastError":null})");
  EXPECT_EQ(engine.call("composio_set_enabled", R"({"enabled":true})").error(), "Save a Composio API key first");
  EXPECT_EQ(engine.setting("composio.enabled"), std::nullopt);
  EXPECT_EQ(engine.call("composio_save_key", R"({"key":"   "})").error(), "API key is required");
  EXPECT_EQ(engine.call("composio_save_key", R"({"key":"a\u0007b"})").error(), "Invalid API key");

  scenario(R"({"GET /toolkits?limit=1":[{"status":401,"json":{"message":"bad key"}},
    {"status":200,"headers":{"x-ratelimit-limit":"100","x-ratelimit-remaining":"0",
      "x-ratelimit-window-size":"1m"},"json":{"items":[]}}]})");
  EXPECT_EQ(engine.call("composio_save_key", R"({"key":"  k_123  "})").error(), "Composio rejected this API key");
  EXPECT_EQ(engine.scalar("SELECT count(*) FROM vault_entries"), "0");
  EXPECT_FALSE(engine.memory().values.contains("COMPOSIO_API_KEY"));

  Json saved = json::parse(engine.call("composio_save_key", R"({"key":"  k_123  "})").value()).value();
  EXPECT_TRUE(saved["enabled"].get<bool>());
  EXPECT_TRUE(saved["hasKey"].get<bool>());
  EXPECT_THAT(saved["userId"].get<std::string>(), ::testing::MatchesRegex("pk_[0-9a-f]{16}"));
  EXPECT_EQ(saved["rateLimit"]["limit"], 100);
  EXPECT_EQ(saved["rateLimit"]["remaining"], 0);
  EXPECT_EQ(saved["rateLimit"]["windowSeconds"], 60);
  EXPECT_EQ(engine.memory().values.at("COMPOSIO_API_KEY"), "k_123");
  EXPECT_EQ(engine.scalar("SELECT source FROM vault_entries WHERE name = 'COMPOSIO_API_KEY'"), "composio");

  // The key only in the configuration, after the address, the method and Accept.
  EXPECT_EQ(curl_log("argv"), "-q\n-sS\n-i\n--proto\n=https\n--max-time\n20\n-K\n-\n");
  EXPECT_EQ(curl_log("config"), "url = \"" + fake.url() + "/toolkits?limit=1\"\nrequest = \"GET\"\n"
                                "header = \"Accept: application/json\"\nheader = \"x-api-key: k_123\"\n");
  auto sent = requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["headers"]["x-api-key"], "k_123");

  // Switching off and on keeps the key; forgetting it clears everything.
  EXPECT_FALSE(json::parse(engine.call("composio_set_enabled", R"({"enabled":false})").value())->at("enabled").get<bool>());
  EXPECT_TRUE(json::parse(engine.call("composio_set_enabled", R"({"enabled":true})").value())->at("enabled").get<bool>());
  Json forgotten = json::parse(engine.call("composio_forget_key").value()).value();
  EXPECT_FALSE(forgotten["enabled"].get<bool>());
  EXPECT_FALSE(forgotten["hasKey"].get<bool>());
  EXPECT_TRUE(forgotten["rateLimit"].is_null());
  EXPECT_FALSE(engine.memory().values.contains("COMPOSIO_API_KEY"));
}

TEST_F(ComposioTest, RefusalsBecomeTheUsersMessages) {
  save_key();
  struct Case {
    std::string answer;
    std::string text;
  };
  std::vector<Case> cases = {
      {R"({"status":429,"headers":{"retry-after":"30"},"json":{}})",
       "Composio's rate limit for this project was reached. Try again in 30 s."},
      {R"({"status":429,"headers":{"retry-after":"Wed, 21 Oct 2015 07:28:00 GMT"},"json":{}})",
       "Composio's rate limit for this project was reached."},
      {R"({"status":429,"json":{"error":{"message":"Monthly quota exceeded"}}})",
       "Your Composio plan's tool-call allowance is used up (the free Hobby plan stops at 20,000 managed-app calls a "
       "month). Upgrade the plan at https://composio.dev/pricing or wait for next month."},
      {R"({"status":403,"json":{"message":"nope"}})", "Composio refused this request for this API key"},
      {R"({"status":500,"raw":"<html>oops</html>"})", "Composio answered HTTP 500"},
      {R"({"status":502,"json":{"error":"upstream k_123 down"}})", "Composio answered HTTP 502: upstream [REDACTED] down"},
  };
  for (const auto& c : cases) {
    scenario(R"({"GET /toolkits?limit=1000&sort_by=usage":[)" + c.answer + "]}");
    EXPECT_EQ(engine.call("composio_toolkits", R"({"refresh":true})").error(), c.text) << c.answer;
    EXPECT_EQ(status()["lastError"], c.text);
  }
}

TEST_F(ComposioTest, CurlFailuresAndBadRequests) {
  save_key();
  std::filesystem::remove(engine.dir().path() / "curl.argv");
  auto core = engine.core();
  auto bad = rt::block_on(composio_curl(core, "k\n1", "GET", "/toolkits", std::nullopt));
  EXPECT_EQ(bad.error(), "Invalid Composio request");
  EXPECT_FALSE(std::filesystem::exists(engine.dir().path() / "curl.argv"));

  // Errors only, far more than a pipe holds: read while curl writes, so no stall until the limit.
  engine.tool("curl", "#!/bin/sh\ncat >/dev/null\nhead -c 204800 /dev/zero | tr '\\0' x >&2\necho ' k_123' >&2\nexit 7\n");
  auto flooded = rt::block_on(composio_curl(core, "k_123", "GET", "/toolkits", std::nullopt));
  ASSERT_FALSE(flooded);
  EXPECT_TRUE(flooded.error().starts_with("Could not reach Composio: xxxx")) << flooded.error().substr(0, 80);
  EXPECT_TRUE(flooded.error().ends_with("x [REDACTED]"));

  engine.tool("curl", "#!/bin/sh\ncat >/dev/null\nexit 6\n");
  EXPECT_EQ(rt::block_on(composio_curl(core, "k_123", "GET", "/x", std::nullopt)).error(), "Could not reach Composio");
  engine.tool("curl", "#!/bin/sh\ncat >/dev/null\nprintf 'garbage'\n");
  EXPECT_EQ(rt::block_on(composio_curl(core, "k_123", "GET", "/x", std::nullopt)).error(),
            "Composio sent an unreadable reply");
  std::filesystem::remove(engine.dir().path() / "bin" / "curl");
  EXPECT_EQ(rt::block_on(composio_curl(core, "k_123", "GET", "/x", std::nullopt)).error(),
            "Composio needs curl, which was not found");
}

TEST_F(ComposioTest, ToolkitsAndToolsAreCachedForTheHour) {
  EXPECT_EQ(engine.call("composio_toolkits").error(), "Save a Composio API key first");
  save_key();
  scenario(R"({"GET /toolkits?limit=1000&sort_by=usage":[{"status":200,"json":{"items":[
      {"slug":"gmail","name":"Gmail","meta":{"logo":"https://x/l.png","tools_count":12,"categories":["mail",{"name":"g"},{},3]},
       "composio_managed_auth_schemes":["OAUTH2"]},
      {"slug":"slack","meta":{"description":"Team e-mail replacement","logo":"http://x/l.png","tools_count":"12"},"no_auth":true},
      {"name":"no slug"},
      {"slug":"github","name":"GitHub"}]}}],
    "GET /tools?toolkit_slug=github&limit=1000":[{"status":200,"json":{"items":[
      {"slug":"GITHUB_GET","tags":["readOnlyHint","destructiveHint"],"toolkit":{"slug":"github"}},
      {"slug":"GITHUB_LIST","name":"List","description":"lists","tags":["readOnlyHint",1]},
      {"slug":"GITHUB_X"}]}}]})");
  EXPECT_EQ(engine.call("composio_toolkits", R"({"search":"  Mail "})").value(),
            R"([{"slug":"gmail","name":"Gmail","logo":"https://x/l.png","description":"","categories":["mail","g"],)"
            R"("toolsCount":12,"noAuth":false,"managedAuth":true},)"
            R"({"slug":"slack","name":"slack","logo":null,"description":"Team e-mail replacement","categories":[],)"
            R"("toolsCount":0,"noAuth":true,"managedAuth":false}])");
  EXPECT_EQ(json::parse(engine.call("composio_toolkits", R"({"search":"  "})").value())->size(), 3u);
  EXPECT_EQ(requests().size(), 2u);  // the key's test and one listing
  engine.call("composio_toolkits", R"({"refresh":true})").value();
  EXPECT_EQ(requests().size(), 3u);

  EXPECT_EQ(engine.call("composio_tools", R"({"toolkit":"git hub"})").error(), "Invalid toolkit");
  EXPECT_EQ(engine.call("composio_tools", R"({"toolkit":"GitHub"})").value(),
            R"([{"slug":"GITHUB_GET","name":"GITHUB_GET","description":"","toolkit":"github",)"
            R"("tags":["readOnlyHint","destructiveHint"],"kind":"destructive"},)"
            R"({"slug":"GITHUB_LIST","name":"List","description":"lists","toolkit":"github","tags":["readOnlyHint"],"kind":"read"},)"
            R"({"slug":"GITHUB_X","name":"GITHUB_X","description":"","toolkit":"github","tags":[],"kind":"other"}])");
  engine.call("composio_tools", R"({"toolkit":"github"})").value();
  EXPECT_EQ(requests().size(), 4u);
  EXPECT_EQ(requests().back()["path"], "/tools?toolkit_slug=github&limit=1000");

  // Switched off, the cache is not served.
  engine.call("composio_set_enabled", R"({"enabled":false})").value();
  EXPECT_EQ(engine.call("composio_tools", R"({"toolkit":"github"})").error(),
            "Composio is off. Turn it on in Settings > Integrations > Composio.");
}

TEST_F(ComposioTest, AnAgentsToolChoiceAndItsSession) {
  engine.add_agent("a1");
  engine.add_agent("ro", "readonly");
  save_key();
  std::string many = "[";
  for (int i = 0; i < 31; ++i) many += std::string(i ? "," : "") + R"(["T_)" + std::to_string(i) + R"(","github"])";
  many += "]";
  EXPECT_EQ(engine.call("set_agent_composio", R"({"agentId":"a1","tools":)" + many + "}").error(),
            "Pick at most 30 Composio tools per agent");
  EXPECT_EQ(engine.call("set_agent_composio", R"({"agentId":"ro","tools":[["A","b"]]})").error(),
            "Read-only agents cannot use Composio");
  EXPECT_EQ(engine.call("set_agent_composio", R"({"agentId":"a1","tools":[["COMPOSIO_SEARCH_TOOLS","x"]]})").error(),
            "COMPOSIO_SEARCH_TOOLS cannot be picked");
  EXPECT_EQ(engine.call("set_agent_composio", R"({"agentId":"a1","tools":[["A","b","Allow"]]})").error(),
            "Invalid tools mode");
  EXPECT_EQ(engine.call("set_agent_composio", R"({"agentId":"a1","tools":[{"slug":"A"}]})").error(),
            "invalid args `tools` for command `set_agent_composio`: missing field `toolkit`");
  EXPECT_EQ(requests().size(), 1u);  // only the key's test

  scenario(R"({"GET /tools?toolkit_slug=slack&limit=1000":[{"status":200,"json":{"items":[{"slug":"SLACK_SEND"}]}}],
    "GET /tools?toolkit_slug=github&limit=1000":[{"status":200,"json":{"items":[
      {"slug":"GITHUB_LIST","tags":["readOnlyHint"]},{"slug":"GITHUB_GET","tags":["readOnlyHint"]}]}}],
    "POST /tool_router/session":[{"status":201,"json":{"session_id":"s_1","mcp":{"url":"https://mcp.example/s_1"}}},
                                 {"status":201,"json":{"session_id":"s_2","mcp":{"url":"https://mcp.example/s_2"}}}],
    "PATCH /tool_router/session/s_1":[{"status":200,"json":{"config_version":3,"mcp":{"url":"https://mcp.example/p_1"}}}],
    "PATCH /tool_router/session/s_2":[{"status":200,"json":{}}],
    "DELETE /tool_router/session/s_1":[{"status":204,"raw":""}],
    "DELETE /tool_router/session/s_2":[{"status":500,"raw":""}]})");
  EXPECT_EQ(engine.call("set_agent_composio", R"({"agentId":"a1","tools":[["SLACK_SEND","Slack"],)"
                                              R"({"slug":"GITHUB_LIST","toolkit":"github"},["SLACK_SEND","slack","deny"]],)"
                                              R"("allowReads":["GitHub"]})").value(),
            R"({"agentId":"a1","tools":[{"slug":"SLACK_SEND","toolkit":"slack","mode":"ask"},)"
            R"({"slug":"GITHUB_LIST","toolkit":"github","mode":"allow"}],"allowReads":["github"],)"
            R"("sessionId":"s_1","ready":true,"error":null})");
  auto sent = requests();
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[3]["method"], "POST");
  std::string user = *engine.setting("composio.userId");
  EXPECT_EQ(json::write(sent[3]["body"]),
            R"({"manage_connections":{"enable":false},"preload":{"tools":["SLACK_SEND","GITHUB_LIST"]},)"
            R"("toolkits":{"enable":["github","slack"]},"tools":{"github":{"enable":["GITHUB_LIST"]},)"
            R"("slack":{"enable":["SLACK_SEND"]}},"user_id":")" + user + R"(","workbench":{"enable":false}})");
  EXPECT_EQ(sent[4]["method"], "PATCH");
  EXPECT_EQ(sent[4]["body"]["search"]["enable"], false);
  AgentConfig stored = parse_agent_config(*engine.setting("composio.agent.a1"));
  EXPECT_EQ(stored.mcp_url, "https://mcp.example/p_1");  // the PATCH reply's own address wins
  EXPECT_EQ(stored.config_version, 3);
  EXPECT_EQ(stored.session_for, "GITHUB_LIST,SLACK_SEND");

  // Other modes for the same slugs keep the session; a new tool makes the next one and drops the old.
  engine.call("set_agent_composio", R"({"agentId":"a1","tools":[["GITHUB_LIST","github","deny"],["SLACK_SEND","slack"]]})")
      .value();
  EXPECT_EQ(requests().size(), 5u);
  EXPECT_EQ(parse_agent_config(*engine.setting("composio.agent.a1")).tools[1].mode, "ask");
  EXPECT_EQ(engine.call("set_agent_composio", R"({"agentId":"a1","tools":[["GITHUB_GET","github"]]})").value(),
            R"({"agentId":"a1","tools":[{"slug":"GITHUB_GET","toolkit":"github","mode":"allow"}],)"
            R"("allowReads":["github"],"sessionId":"s_2","ready":true,"error":null})");
  sent = requests();
  ASSERT_EQ(sent.size(), 8u);
  EXPECT_EQ(sent[7]["method"], "DELETE");
  EXPECT_EQ(sent[7]["path"], "/tool_router/session/s_1");

  // An empty choice drops the session (its failure does not matter) and the setting.
  EXPECT_EQ(engine.call("set_agent_composio", R"({"agentId":"a1","tools":[]})").value(),
            R"({"agentId":"a1","tools":[],"allowReads":["github"],"sessionId":null,"ready":false,"error":null})");
  EXPECT_EQ(requests().size(), 9u);
  EXPECT_EQ(requests().back()["path"], "/tool_router/session/s_2");
  EXPECT_EQ(engine.setting("composio.agent.a1"), std::nullopt);
  EXPECT_EQ(engine.call("composio_agent", R"({"agentId":"a1"})").value(),
            R"({"agentId":"a1","tools":[],"allowReads":[],"sessionId":null,"ready":false,"error":null})");
  EXPECT_EQ(engine.call("composio_agent", R"({"agentId":"nobody"})").error(), "agent not found");
}

TEST_F(ComposioTest, AFailedSessionIsKeptAsTheChoicesError) {
  engine.add_agent("a1");
  save_key();
  scenario(R"({"GET /tools?toolkit_slug=slack&limit=1000":[{"status":200,"json":{"items":[{"slug":"SLACK_SEND"}]}}],
    "POST /tool_router/session":[{"status":201,"json":{"session_id":"bad id","mcp":{"url":"https://m/x"}}},
                                 {"status":201,"json":{"session_id":"s_9","mcp":{"url":"http://m/x"}}}],
    "PATCH /tool_router/session/s_9":[{"status":200,"json":{}}]})");
  EXPECT_EQ(engine.call("set_agent_composio", R"({"agentId":"a1","tools":[["SLACK_SEND","slack"]]})").error(),
            "Composio sent an unreadable session");
  EXPECT_EQ(engine.call("set_agent_composio", R"({"agentId":"a1","tools":[["SLACK_UNKNOWN","slack"]]})").error(),
            "Unknown Composio tool: SLACK_UNKNOWN");
  EXPECT_EQ(engine.call("set_agent_composio", R"({"agentId":"a1","tools":[["SLACK_SEND","slack"]]})").error(),
            "Composio sent no MCP URL");
  EXPECT_EQ(engine.call("composio_agent", R"({"agentId":"a1"})").value(),
            R"({"agentId":"a1","tools":[{"slug":"SLACK_SEND","toolkit":"slack","mode":"ask"}],"allowReads":[],)"
            R"("sessionId":null,"ready":false,"error":"Composio sent no MCP URL"})");
}

TEST(ComposioRules, StoredChoicesAndSignatures) {
  AgentConfig read = parse_agent_config(R"({"tools":[{"slug":"B","toolkit":"k"},{"slug":"A","toolkit":"k","mode":"ask"}]})");
  ASSERT_EQ(read.tools.size(), 2u);
  EXPECT_EQ(read.tools[0].mode, "");
  EXPECT_EQ(tools_signature(read.tools), "A,B");
  EXPECT_TRUE(parse_agent_config("not json").tools.empty());
  EXPECT_TRUE(parse_agent_config(R"({"tools":[],"tools":[{"slug":"A"}]})").tools.empty());
  AgentConfig from_array = parse_agent_config(R"([[{"slug":"A"}],[],"s","https://m/x","A",7,null])");
  EXPECT_TRUE(session_is_current(from_array));
  EXPECT_EQ(parse_agent_config(agent_config_json(from_array)).config_version, 7);
  EXPECT_EQ(agent_config_json(from_array),
            R"({"tools":[{"slug":"A","toolkit":"","mode":""}],"allowReads":[],"sessionId":"s",)"
            R"("mcpUrl":"https://m/x","sessionFor":"A","configVersion":7,"error":null})");
  EXPECT_EQ(agent_config_json({}), R"({"tools":[],"allowReads":[],"sessionId":null,"mcpUrl":null,"sessionFor":"",)"
                                   R"("configVersion":null,"error":null})");
  from_array.error = "boom";
  EXPECT_FALSE(session_is_current(from_array));
  agent::Agent a;
  a.provider = "claude";
  for (auto [access, can] : {std::pair{"readonly", false}, {"ask", true}, {"edit", true}, {"full", true}}) {
    a.access = access;
    EXPECT_EQ(agent::claude_can_write(a), can) << access;
  }
  a.provider = "Claude";
  a.access = "full";
  EXPECT_FALSE(agent::claude_can_write(a));
}

TEST_F(ComposioTest, ConnectingAToolkitAnnouncesTheOutcomeOnce) {
  ScopedEnv poll("PELLAKIN_TEST_COMPOSIO_POLL_MS", "20");
  ScopedEnv limit("PELLAKIN_TEST_COMPOSIO_WATCH_MS", "60000");
  save_key();
  EXPECT_EQ(engine.call("composio_connect", R"({"toolkit":"g mail"})").error(), "Invalid toolkit");
  EXPECT_EQ(engine.call("composio_connection", R"({"connectionId":"a b"})").error(), "Invalid connection");
  scenario(R"({"POST /tool_router/session":[{"status":201,"json":{"session_id":"cs_1"}}],
    "POST /tool_router/session/cs_1/link":[{"status":200,"json":{"connected_account_id":"ca_1","redirect_url":"http://x"}},
      {"status":200,"json":{"connected_account_id":"ca_1","redirect_url":"https://sign.in/ca_1"}}],
    "GET /connected_accounts/ca_1":[{"status":500,"json":{}},{"status":200,"json":{"id":"ca_1","status":"INITIATED"}},
      {"status":200,"json":{"id":"ca_1","status":"ACTIVE","created_at":"2026-01-01"}}]})");
  EXPECT_EQ(engine.call("composio_connect", R"({"toolkit":"Gmail"})").error(), "Composio sent no sign-in link");
  EXPECT_EQ(engine.call("composio_connect", R"({"toolkit":"Gmail"})").value(),
            R"({"connectionId":"ca_1","redirectUrl":"https://sign.in/ca_1"})");
  auto sent = requests();
  EXPECT_EQ(sent[3]["body"]["toolkits"]["enable"][0], "gmail");
  EXPECT_EQ(sent[4]["body"]["toolkit"], "gmail");

  auto announced = [&] {
    std::vector<Json> out;
    for (const auto& r : engine.hub()->records_after(0)) {
      if (r->name == "agent://composio-connection") out.push_back(r->payload);
    }
    return out;
  };
  for (int i = 0; i < 3000 && announced().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto events = announced();
  ASSERT_EQ(events.size(), 1u) << "no event (or one per try of the first connect)";
  EXPECT_EQ(json::write(events[0]),
            R"({"id":"ca_1","toolkit":"gmail","status":"ACTIVE","statusReason":null,"createdAt":"2026-01-01","alias":null})");

  // A watch that never sees a final status ends with TIMEOUT.
  ScopedEnv short_limit("PELLAKIN_TEST_COMPOSIO_WATCH_MS", "100");
  scenario(R"({"POST /tool_router/session":[{"status":201,"json":{"session_id":"cs_2"}}],
    "POST /tool_router/session/cs_2/link":[{"status":200,"json":{"connected_account_id":"ca_2","redirect_url":"https://s/2"}}],
    "GET /connected_accounts/ca_2":[{"status":200,"json":{"id":"ca_2","status":"INITIATED"}}]})");
  engine.call("composio_connect", R"({"toolkit":"slack"})").value();
  for (int i = 0; i < 3000 && announced().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  events = announced();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["status"], "TIMEOUT");
  EXPECT_EQ(events[1]["toolkit"], "slack");
}

TEST_F(ComposioTest, ConnectionListsAndDisconnecting) {
  save_key();
  std::string user = *engine.setting("composio.userId");
  std::string first = "GET /connected_accounts?user_ids=" + user + "&limit=100";
  scenario(R"({")" + first + R"(":[{"status":200,"json":{"items":[{"id":"c1","toolkit":{"slug":"github"}},{"x":1}],
      "next_cursor":"ab+/c="}}],
    ")" + first + R"(&cursor=ab%2B%2Fc%3D":[{"status":200,"json":{"items":[{"id":"c2"}],"next_cursor":"more"}}],
    ")" + first + R"(&cursor=more":[{"status":200,"json":{"items":[{"id":"c3"}],"next_cursor":"more"}}],
    "DELETE /connected_accounts/c1":[{"status":404,"json":{}}],
    "DELETE /connected_accounts/c2":[{"status":500,"json":{"message":"down"}}]})");
  Json listed = json::parse(engine.call("composio_connections").value()).value();
  ASSERT_EQ(listed.size(), 5u);  // five pages at most, however many the service offers
  EXPECT_EQ(json::write(listed[0]),
            R"({"id":"c1","toolkit":"github","status":"UNKNOWN","statusReason":null,"createdAt":null,"alias":null})");
  EXPECT_EQ(listed[1]["id"], "c2");
  EXPECT_EQ(requests().size(), 6u);
  EXPECT_EQ(engine.call("composio_disconnect", R"({"connectionId":"c1"})").value(), "null");
  EXPECT_EQ(engine.call("composio_disconnect", R"({"connectionId":"c2"})").error(), "Composio answered HTTP 500: down");
  auto sent = requests();
  EXPECT_EQ(sent[6]["path"], "/connected_accounts/c1/revoke");
}

TEST(ComposioRules, RateValuesAndUserIds) {
  struct Case {
    std::string text;
    std::optional<uint64_t> value;
  };
  for (const auto& c : std::vector<Case>{{"100", 100},
                                         {"1m", 60},
                                         {" 1m", std::nullopt},
                                         {"2 H", 7200},
                                         {"500ms", 500},
                                         {"30s", 30},
                                         {"", std::nullopt},
                                         {"18446744073709551616", std::nullopt},
                                         {"18446744073709551615h", UINT64_MAX}}) {
    EXPECT_EQ(parse_rate_value(c.text), c.value) << c.text;
  }
  EXPECT_TRUE(valid_composio_user_id("pk_0123456789abcdef"));
  EXPECT_FALSE(valid_composio_user_id("pk_0123456789ABCDEF"));
  EXPECT_FALSE(valid_composio_user_id("pk_0123456789abcde"));
}

TEST(ComposioRecords, ToolkitsAndToolsAreWrittenInTheirDeclaredOrder) {
  ComposioToolkit kit{"gmail", "Gmail", "Mail", {"mail", "google"}, std::nullopt, 12, false, true};
  EXPECT_EQ(json::write(toolkit_json(kit)),
            R"({"slug":"gmail","name":"Gmail","logo":null,"description":"Mail","categories":["mail","google"],)"
            R"("toolsCount":12,"noAuth":false,"managedAuth":true})");
  kit.logo = "https://l/g.png";
  kit.categories.clear();
  EXPECT_EQ(toolkit_json(kit)["logo"], "https://l/g.png");
  EXPECT_EQ(toolkit_json(kit)["categories"], Json::array());
  ComposioTool tool{"GMAIL_SEND", "Send", "Sends mail", "gmail", {"write"}, "write"};
  EXPECT_EQ(json::write(tool_json(tool)),
            R"({"slug":"GMAIL_SEND","name":"Send","description":"Sends mail","toolkit":"gmail","tags":["write"],)"
            R"("kind":"write"})");
}

}  // namespace
}  // namespace pellakin::vault
