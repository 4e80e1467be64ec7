// Hostile input against a served engine on 127.0.0.1: clients that hold connections without
// finishing their requests, malformed calls at both doors, NUL characters in paths, names and
// program arguments, program arguments longer than the kernel passes, names and messages far
// past everyday use.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/json/json.hpp"
#include "base/testing/http_client.hpp"
#include "engine/testing/claude_serve.hpp"
#include "engine/testing/engine_process.hpp"

namespace pellakin::e2e {
namespace {

using namespace pellakin::testing;

// 256 connections from another address that each announce a pairing body and send one byte of
// it: the owner's device on this address is still answered.
TEST(BadInput, SlowClientsOfOneAddressKeepNobodyElseOut) {
  ClaudeServe road(R"({"steps": []})");
  ASSERT_TRUE(road.ready()) << road.why();
  const auto port = static_cast<uint16_t>(road.port());
  std::vector<std::unique_ptr<HttpClient>> slow;
  for (int i = 0; i < 256; ++i) {
    slow.push_back(std::make_unique<HttpClient>(port, 5, "127.0.0.2"));
    ASSERT_TRUE(slow.back()->connected()) << i;
    slow.back()->send("POST /pair HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                      "Content-Length: 4000\r\n\r\n{");
  }
  auto agents = road.rpc("list_agents", Json::object());
  ASSERT_TRUE(agents) << road.rpc_error("list_agents", Json::object());
  EXPECT_TRUE(agents->is_array());
}

// A NUL would cut the text where the file system and C interfaces read it, while the whole of
// it would be stored: refused for every path and name, before any folder is made.
TEST(BadInput, ANulInAPathOrANameIsRefused) {
  ClaudeServe road(R"({"steps": []})");
  ASSERT_TRUE(road.ready()) << road.why();
  const auto prefix = road.folder("nul") / "made";
  const std::string workspace = prefix.string() + std::string(1, '\0') + "rest";
  EXPECT_EQ(road.rpc_error("create_agent", Json{{"name", "Nul"}, {"provider", "claude"}, {"workspace", workspace}}),
            "invalid args `workspace` for command `create_agent`: must not contain a NUL character");
  EXPECT_FALSE(std::filesystem::exists(prefix));
  EXPECT_EQ(road.rpc_error("create_agent", Json{{"name", std::string("Na\0me", 5)}, {"provider", "claude"}}),
            "invalid args `name` for command `create_agent`: must not contain a NUL character");
  auto agents = road.rpc("list_agents", Json::object());
  ASSERT_TRUE(agents);
  EXPECT_TRUE(agents->empty()) << agents->dump();
  // The same texts without the NUL are fine.
  EXPECT_FALSE(road.add_agent("Plain").empty());
}

// The same for a program and its arguments, through the owner's door: a NUL would run another
// program (or pass other arguments) than the ones stored and shown; and for a provider's label,
// a name shown as the agents' are.
TEST(BadInput, ANulInAProgramOrItsArgumentsIsRefused) {
  ClaudeServe road(R"({"steps": []})");
  ASSERT_TRUE(road.ready()) << road.why();
  const std::string nul(1, '\0');
  struct Case {
    std::string cmd;
    Json args;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"save_mcp_server", {{"name", "Files"}, {"kind", "stdio"}, {"command", "npx" + nul + "evil"}}, "command"},
      {"save_mcp_server",
       {{"name", "Files"}, {"kind", "stdio"}, {"command", "npx"}, {"args", {"-y", "server" + nul + "--evil"}}},
       "args"},
      {"save_custom_provider", {{"id", "my-acp"}, {"label", "Mine"}, {"kind", "acp"}, {"command", "agent" + nul + "x"}},
       "command"},
      {"save_custom_provider",
       {{"id", "my-acp"}, {"label", "Mine"}, {"kind", "acp"}, {"command", "agent"}, {"args", {"--acp" + nul}}},
       "args"},
      {"save_custom_provider",
       {{"id", "my-llm"}, {"label", "Mi" + nul + "ne"}, {"kind", "endpoint"}, {"base_url", "http://127.0.0.1:9/v1"}},
       "label"},
      {"worktree_create", {{"threadId", 1}, {"branch", "work" + nul + "main"}}, "branch"},
      {"worktree_create", {{"threadId", 1}, {"baseRef", "main" + nul + "--force"}}, "baseRef"},
  };
  for (const auto& c : cases) {
    auto run = run_engine({"call", c.cmd, json::write(c.args), "--data-dir", road.data().string()});
    EXPECT_EQ(run.code, 1) << c.cmd << " " << run.out;
    EXPECT_EQ(run.err, "invalid args `" + c.key + "` for command `" + c.cmd + "`: must not contain a NUL character\n")
        << c.cmd;
  }
  EXPECT_EQ(road.sql_value("SELECT COUNT(*) FROM mcp_servers"), 0);
  EXPECT_EQ(road.sql_value("SELECT COUNT(*) FROM custom_providers"), 0);
}

// A JSON-RPC answer's error code and message (0 and "" without an error).
int rpc_code(const Json& a) {
  return a.is_object() && a.contains("error") ? a["error"].value("code", 0) : 0;
}
std::string rpc_message(const Json& a) {
  return a.is_object() && a.contains("error") ? a["error"].value("message", std::string()) : std::string();
}

// `pellakin call` with the arguments on its standard input: the error line and exit code.
EngineRun owner_call(const ClaudeServe& road, const std::string& cmd, const std::string& args_json) {
  return run_engine({"call", cmd, "-", "--data-dir", road.data().string()}, {}, args_json);
}

// One tools/call through `pellakin mcp` as the agent program runs it: the answer line.
Json bridge_call(const ClaudeServe& road, const std::string& agent, const std::string& tool,
                 const std::string& arguments) {
  std::string line = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + tool +
                     R"(","arguments":)" + arguments + "}}\n";
  auto run = run_engine({"mcp", "--socket", (road.data() / "ipc.sock").string(), "--agent", agent, "--collab"}, {},
                        line);
  auto answer = json::parse(run.out.substr(0, run.out.find('\n')));
  return answer ? *answer : Json(run.out + run.err);
}

// The same wrong value gets the same refusal through each door, and nothing is made.
TEST(BadInput, EveryDoorRefusesAWrongTypeAlike) {
  ClaudeServe road(R"({"steps": []})");
  ASSERT_TRUE(road.ready()) << road.why();
  const std::string ada = road.add_agent("Ada", Json{{"collab", true}});
  ASSERT_FALSE(ada.empty());
  struct Case {
    Json args;
    std::string refusal;
  };
  const Case cases[] = {
      {{{"name", "Cy"}, {"provider", 7}},
       "invalid args `provider` for command `create_agent`: invalid type: integer `7`, expected a string"},
      {{{"name", "Cy"}, {"provider", "claude"}, {"model", 5}},
       "invalid args `model` for command `create_agent`: invalid type: integer `5`, expected a string"},
      {{{"provider", "claude"}},
       "invalid args `name` for command `create_agent`: command create_agent missing required key name"},
      // An agent its program could not be started for: made by an agent, it would fail every message.
      {{{"name", "Cy"}, {"provider", "claude"}, {"model", std::string("opus\0 --x", 9)}},
       "invalid args `model` for command `create_agent`: must not contain a NUL character"},
      {{{"name", "Cy"}, {"provider", "claude"}, {"model", std::string(140'000, 'm')}},
       "invalid args `model` for command `create_agent`: must be at most 131071 bytes, the most one program argument "
       "holds (it is 140000)"},
  };
  for (const auto& c : cases) {
    const std::string text = json::write(c.args);
    EXPECT_EQ(road.rpc_error("create_agent", c.args), c.refusal) << text;
    auto called = owner_call(road, "create_agent", text);
    EXPECT_EQ(called.code, 1) << text;
    EXPECT_EQ(called.err, c.refusal + "\n") << text;
    // The bridge answers it as the tool's error, which the model reads and corrects.
    Json bridged = bridge_call(road, ada, "create_agent", text);
    EXPECT_EQ(rpc_code(bridged), 0) << bridged.dump().substr(0, 300);
    EXPECT_EQ(bridged["result"].value("isError", false), true) << bridged.dump().substr(0, 300);
    EXPECT_EQ(bridged["result"]["content"][0].value("text", ""), c.refusal) << text.substr(0, 300);
  }
  EXPECT_EQ(road.sql_value("SELECT COUNT(*) FROM agents"), 1);
  // The bridge refuses what the other doors would not know to: arguments that are no object, a
  // malformed request.
  for (const char* arguments : {"[]", "\"x\"", "5", "null"}) {
    Json bridged = bridge_call(road, ada, "list_agents", arguments);
    EXPECT_EQ(rpc_code(bridged), -32602) << arguments;
    EXPECT_THAT(rpc_message(bridged),
                ::testing::StartsWith("invalid args `arguments` for command `list_agents`: invalid type: "));
  }
  // Good arguments go on to the engine, which answers (here that only a run's bridge may ask).
  Json listed = bridge_call(road, ada, "list_agents", "{}");
  EXPECT_EQ(rpc_code(listed), 0) << listed.dump();
  EXPECT_THAT(listed.dump(), ::testing::HasSubstr("bridge token"));
}

// An error that repeats the caller's value quotes a short prefix of a long one, escaped.
TEST(BadInput, AnErrorQuotesOnlyAShortPrefixOfALongValue) {
  ClaudeServe road(R"({"steps": []})");
  ASSERT_TRUE(road.ready()) << road.why();
  const std::string ada = road.add_agent("Ada");
  ASSERT_FALSE(ada.empty());
  const Json args{{"agentId", ada}, {"text", "The owner likes tea"}, {"inclusion", std::string(1 << 20, 'y')}};
  const std::string refusal = "Unknown inclusion: " + std::string(64, 'y') + "… (1048576 bytes)";
  EXPECT_EQ(road.rpc_error("add_memory", args), refusal);
  auto called = owner_call(road, "add_memory", json::write(args));
  EXPECT_EQ(called.err, refusal + "\n");
  // A NUL no longer ends the text; a short value stands as it was.
  EXPECT_EQ(road.rpc_error("add_memory", Json{{"agentId", ada}, {"text", "t"}, {"inclusion", std::string("a\0b", 3)}}),
            "Unknown inclusion: a\\u0000b");
  EXPECT_EQ(road.rpc_error("add_memory", Json{{"agentId", ada}, {"text", "t"}, {"inclusion", "sometimes"}}),
            "Unknown inclusion: sometimes");
  EXPECT_EQ(road.sql_value("SELECT COUNT(*) FROM memories"), 0);
}

// Well-formed JSON past the reader's limits is answered with the limit, and nothing is stored.
TEST(BadInput, JsonPastTheReadersLimitsSaysWhichLimit) {
  ClaudeServe road(R"({"steps": []})");
  ASSERT_TRUE(road.ready()) << road.why();
  const std::string deep = R"({"name":"Cy","provider":"claude","x":)" + std::string(200, '[') +
                           std::string(200, ']') + "}";
  const std::string huge = R"({"name":"Cy","provider":"claude","x":1e400})";
  struct Case {
    std::string args;
    std::string why;
  };
  for (const Case& c : {Case{deep, "nested deeper than 127 levels"}, Case{huge, "number out of range"}}) {
    auto reply = json::parse(road.post("/rpc", R"({"cmd":"create_agent","args":)" + c.args + "}"));
    ASSERT_TRUE(reply) << c.why;
    EXPECT_EQ(reply->value("error", ""), "The request is not valid JSON: " + c.why);
    auto called = owner_call(road, "create_agent", c.args);
    EXPECT_EQ(called.code, 2) << c.why;
    EXPECT_EQ(called.err, "arguments are not valid JSON: " + c.why + "\n");
  }
  // Plain bad syntax keeps its answers.
  EXPECT_EQ(json::parse(road.post("/rpc", R"({"cmd":"list_agents","args":)"))->value("error", ""),
            "The request is not valid JSON");
  EXPECT_EQ(owner_call(road, "create_agent", "{").err,
            "arguments must be a JSON object\nGive one as a single argument in single quotes ('{\"limit\":50}'), or - "
            "to read it from standard input.\n");
  EXPECT_EQ(road.sql_value("SELECT COUNT(*) FROM agents"), 0);
}

// What a device's or the owner's call gets wrong at either door, from the request's framing to
// its values: each is refused in its own words (the status and error reply the door has for
// it), the engine goes on answering, and nothing stored changes.
TEST(BadInput, MalformedCallsAreRefusedInTheirWordsAndChangeNothing) {
  ClaudeServe road(R"({"steps": []})");
  ASSERT_TRUE(road.ready()) << road.why();
  const std::string ada = road.add_agent("Ada");
  ASSERT_FALSE(ada.empty());
  const auto stored = [&] {
    auto agents = road.rpc("list_agents", Json::object());
    return (agents ? json::write(*agents) : std::string("no answer")) + " " +
           std::to_string(road.sql_value("SELECT COUNT(*) FROM tasks")) + " " +
           std::to_string(road.sql_value("SELECT COUNT(*) FROM messages"));
  };
  const std::string before = stored();
  const std::string id = R"("id":")" + ada + R"(")";
  const std::string bearer = "Authorization: Bearer " + road.token() + "\r\n";
  const auto post_length = [](const std::string& headers, const std::string& body, const std::string& length) {
    return "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + headers +
           "Content-Length: " + length + "\r\n\r\n" + body;
  };
  const auto post = [&](const std::string& headers, const std::string& body, std::size_t length) {
    return post_length(headers, body, std::to_string(length));
  };
  const auto call = [&](const std::string& body) { return post(bearer, body, body.size()); };
  const std::string renamed = "{\"cmd\":\"update_agent\",\"args\":{" + id + ",\"name\":\"Cut\"}}";
  const std::string not_json = "The request is not valid JSON";
  struct Probe {
    const char* what;
    std::string request;
    int status;        // 0: the connection ends with no reply
    std::string error; // the reply's "error"
  };
  const Probe probes[] = {
      {"no token", post("", renamed, renamed.size()), 401, "This device is not paired"},
      {"a wrong token", post("Authorization: Bearer " + road.token() + "x\r\n", renamed, renamed.size()), 401,
       "This device is not paired"},
      {"two tokens", post(bearer + bearer, renamed, renamed.size()), 400, "Bad request"},
      {"a body cut off", post(bearer, renamed, renamed.size() + 20), 0, ""},
      {"a body past the limit", post(bearer, "", 37'748'737), 413, "The request is too large"},
      {"a length with a sign", post_length(bearer, renamed, "+" + std::to_string(renamed.size())), 400,
       "Bad Content-Length"},
      {"not JSON", call(R"({"cmd":"update_agent","args":{)" + id), 400, not_json},
      {"a command that is no text", call(R"({"cmd":5,"args":{}})"), 400, not_json},
      {"a member twice", call(R"({"cmd":"update_agent","args":{)" + id + R"(,"name":"A","name":"B"}})"), 400,
       not_json + ": the member `name` is given twice in one object"},
      {"bytes that are not UTF-8", call("{\"cmd\":\"update_agent\",\"args\":{" + id + ",\"name\":\"\xff\xfe\"}}"), 400,
       not_json + ": a string that is not UTF-8"},
      {"a lone surrogate", call(R"({"cmd":"update_agent","args":{)" + id + R"(,"name":"\ud800"}})"), 400,
       not_json + ": a string that is not UTF-8"},
      {"an unknown command", call(R"({"cmd":"drop_agents","args":{}})"), 403, "Not allowed remotely"},
      {"arguments that are no object", call(R"({"cmd":"update_agent","args":"Cut"})"), 403, "Not allowed remotely"},
      {"a wrong type", call(R"({"cmd":"update_agent","args":{)" + id + R"(,"name":5}})"), 200,
       "invalid args `name` for command `update_agent`: invalid type: integer `5`, expected a string"},
      {"an integer past 64 bits", call(R"({"cmd":"update_agent","args":{)" + id + R"(,"sectionId":9223372036854775808}})"),
       200, "invalid args `sectionId` for command `update_agent`: invalid value: integer `9223372036854775808`, expected i64"},
      {"a fraction for a whole number", call(R"({"cmd":"update_agent","args":{)" + id + R"(,"sectionId":1.5}})"), 200,
       "invalid args `sectionId` for command `update_agent`: invalid type: floating point `1.5`, expected i64"},
      {"a negative id", call(R"({"cmd":"update_agent","args":{)" + id + R"(,"sectionId":-1}})"), 200, "Unknown section"},
      {"a required key missing", call(R"({"cmd":"update_agent","args":{"name":"Cut"}})"), 200,
       "invalid args `id` for command `update_agent`: command update_agent missing required key id"},
  };
  for (const auto& p : probes) {
    std::string answer = http_exchange(static_cast<uint16_t>(road.port()), p.request);
    if (p.status == 0) {
      EXPECT_EQ(answer, "") << p.what;
    } else {
      EXPECT_EQ(status_of(answer), p.status) << p.what << "\n" << answer.substr(0, 300);
      auto reply = json::parse(body_of(answer));
      EXPECT_EQ(reply ? reply->value("error", "") : body_of(answer), p.error) << p.what;
    }
    EXPECT_EQ(stored(), before) << p.what;
  }
  // The owner's door: the same texts read by `pellakin call` and the socket behind it.
  struct Owned {
    const char* what;
    std::string args;
    int code;
    std::string err;
  };
  const Owned owned[] = {
      {"a member twice", "{" + id + R"(,"name":"A","name":"B"})", 2,
       "arguments are not valid JSON: the member `name` is given twice in one object\n"},
      {"bytes that are not UTF-8", "{" + id + ",\"name\":\"\xff\"}", 2,
       "arguments are not valid JSON: a string that is not UTF-8\n"},
      {"a wrong type", "{" + id + R"(,"pinned":"yes"})", 1,
       "invalid args `pinned` for command `update_agent`: invalid type: string \"yes\", expected a boolean\n"},
  };
  for (const auto& o : owned) {
    auto run = owner_call(road, "update_agent", o.args);
    EXPECT_EQ(run.code, o.code) << o.what;
    EXPECT_EQ(run.err, o.err) << o.what;
  }
  auto unknown = owner_call(road, "drop_agents", "{}");
  EXPECT_EQ(unknown.code, 1);
  EXPECT_THAT(unknown.err, ::testing::StartsWith("Unknown command drop_agents\n"));
  EXPECT_EQ(stored(), before);
  // A whole call still goes through.
  auto renamed_now = road.rpc("update_agent", Json{{"id", ada}, {"name", "Cut"}});
  ASSERT_TRUE(renamed_now);
  EXPECT_EQ(renamed_now->value("name", ""), "Cut");
}

// A name or a message far past everyday use (a name of 100 KB, a message of 8 MB, which a
// device's call may carry) is refused whole before anything is stored, at both doors.
TEST(BadInput, ANameOrAMessageFarPastEverydayUseIsRefusedWhole) {
  ClaudeServe road(R"({"steps": []})");
  ASSERT_TRUE(road.ready()) << road.why();
  const std::string ada = road.add_agent("Ada");
  ASSERT_FALSE(ada.empty());
  const std::string long_name(100'000, 'n');
  const std::string name_refusal = "name is longer than 200 characters";
  // A success's reply repeats the text: only its start is shown.
  EXPECT_EQ(road.rpc_error("create_agent", Json{{"name", long_name}, {"provider", "claude"}}).substr(0, 200), name_refusal);
  EXPECT_EQ(road.rpc_error("update_agent", Json{{"id", ada}, {"name", long_name}}).substr(0, 200), name_refusal);
  EXPECT_EQ(owner_call(road, "create_agent", json::write(Json{{"name", long_name}, {"provider", "claude"}})).err,
            name_refusal + "\n");
  const std::string message(8'000'000, 'm');
  EXPECT_EQ(road.rpc_error("send_message", Json{{"agentId", ada}, {"content", message}}).substr(0, 200),
            "content is longer than 4MB");
  const std::string past_limit(4 * 1024 * 1024 + 1, 'm');
  EXPECT_EQ(owner_call(road, "send_message", json::write(Json{{"agentId", ada}, {"content", past_limit}})).err.substr(0, 200),
            "content is longer than 4MB\n");
  EXPECT_EQ(road.sql_value("SELECT COUNT(*) FROM agents"), 1);
  EXPECT_EQ(road.sql_value("SELECT COUNT(*) FROM tasks"), 0);
  EXPECT_EQ(road.sql_value("SELECT COUNT(*) FROM messages"), 0);
  // A long name a person might give is taken.
  const std::string longest(200, 'n');
  auto named = road.rpc("update_agent", Json{{"id", ada}, {"name", longest}});
  ASSERT_TRUE(named) << road.rpc_error("update_agent", Json{{"id", ada}, {"name", longest}});
  EXPECT_EQ(named->value("name", ""), longest);
}

// set_settings takes one argument rule at the owner's door and a device's: one key alone is
// refused alike and changes nothing; the whole object, as get_settings gives it, is taken at both.
TEST(BadInput, SetSettingsTakesOneRuleAtBothDoors) {
  ClaudeServe road(R"({"steps": []})");
  ASSERT_TRUE(road.ready()) << road.why();
  const std::string one_key = R"({"trace":true})";
  const std::string refused = road.rpc_error("set_settings", Json{{"trace", true}});
  EXPECT_EQ(refused, "invalid args `browser` for command `set_settings`: command set_settings missing required key browser");
  auto called = owner_call(road, "set_settings", one_key);
  EXPECT_EQ(called.code, 1);
  EXPECT_EQ(called.err, refused + "\n");
  auto settings = road.rpc("get_settings", Json::object());
  ASSERT_TRUE(settings && settings->is_object());
  EXPECT_EQ((*settings)["trace"], false);

  (*settings)["trace"] = true;
  auto by_device = road.rpc("set_settings", *settings);
  ASSERT_TRUE(by_device) << road.rpc_error("set_settings", *settings);
  EXPECT_EQ((*by_device)["trace"], true);
  (*settings)["trace"] = false;
  auto by_owner = owner_call(road, "set_settings", json::write(*settings));
  EXPECT_EQ(by_owner.code, 0) << by_owner.err;
  EXPECT_EQ((*road.rpc("get_settings", Json::object()))["trace"], false);

  // A setting a device may not set, sent otherwise than it stands, is refused at the device's
  // door whatever it holds, and nothing of the call is applied; the owner's door checks it.
  struct Locked {
    Json value;
    bool owner_may;
  } locked[] = {{"vorn", true}, {1, false}, {std::string("none\0vorn", 9), false}, {std::string(1 << 20, 'v'), false}};
  for (const auto& l : locked) {
    Json all = *road.rpc("get_settings", Json::object());
    all["browser"] = l.value;
    all["trace"] = true;
    EXPECT_EQ(road.rpc_reply("set_settings", all), Json({{"error", "Not allowed remotely"}}));
    EXPECT_EQ(*road.rpc("get_settings", Json::object()), *settings);
    auto owned = owner_call(road, "set_settings", json::write(all));
    EXPECT_EQ(owned.code == 0, l.owner_may) << owned.err;
    if (owned.code == 0) { ASSERT_EQ(owner_call(road, "set_settings", json::write(*settings)).code, 0); }
  }
}

// Texts that are only stored keep a NUL: what was sent comes back whole.
TEST(BadInput, StoredTextsKeepANulWhole) {
  ClaudeServe road(R"({"steps": []})");
  ASSERT_TRUE(road.ready()) << road.why();
  const std::string ada = road.add_agent("Ada");
  ASSERT_FALSE(ada.empty());
  const std::string memory("tea\0coffee", 10), title("plans\0later", 11);
  ASSERT_TRUE(road.rpc("add_memory", Json{{"agentId", ada}, {"text", memory}}));
  auto memories = road.rpc("list_memories", Json{{"agentId", ada}});
  ASSERT_TRUE(memories && memories->is_array() && !memories->empty());
  EXPECT_EQ((*memories)[0].value("text", ""), memory);

  // A title is shown on one line wherever the thread is named: one with a NUL is refused
  // in so many words, and no thread is made.
  EXPECT_FALSE(road.rpc("create_thread", Json{{"agentId", ada}, {"title", title}}));
  EXPECT_NE(road.rpc_error("create_thread", Json{{"agentId", ada}, {"title", title}})
                .find("Thread title must not contain control characters or line breaks"),
            std::string::npos);
  auto threads = road.rpc("list_threads", Json{{"agentId", ada}});
  ASSERT_TRUE(threads);
  for (const auto& t : *threads) EXPECT_EQ(t.value("title", "").find('\0'), std::string::npos) << threads->dump();
}

// A value nested in what is saved that becomes part of an agent program's command line or
// environment is refused when saved, named with the limit; nothing is saved.
TEST(BadInput, ProgramValuesAreRefusedWhenSaved) {
  // With a keychain, where the values would go.
  ClaudeServe road(R"({"steps": []})",
                   {{"PELLAKIN_KEYCHAIN", "file"}, {"PELLAKIN_MASTER_KEY", "a bad-input test master key"}});
  ASSERT_TRUE(road.ready()) << road.why();
  const std::string too_long(131072, 'm');
  auto settings = road.rpc("get_settings", Json::object());
  ASSERT_TRUE(settings);
  auto with = [&](const char* key, const std::string& value) {
    Json all = *settings;
    all[key] = value;
    return all;
  };
  struct Case {
    std::string cmd;
    Json args;
    std::string field;
    std::string problem;
  };
  const std::vector<Case> cases = {
      {"set_settings", with("defaultModel", std::string("claude-sonnet\0 --x", 18)), "defaultModel", "NUL"},
      {"set_settings", with("goalVerifierModel", too_long), "goalVerifierModel", "131071 bytes"},
      {"save_custom_provider",
       {{"id", "my-acp"}, {"label", "Mine"}, {"kind", "acp"}, {"command", "agent"}, {"model", too_long}},
       "model", "131071 bytes"},
      {"save_custom_provider",
       {{"id", "my-acp"}, {"label", "Mine"}, {"kind", "acp"}, {"command", "agent"}, {"args", {"--acp", too_long}}},
       "args", "131071 bytes"},
      {"save_custom_provider",
       {{"id", "my-acp"}, {"label", "Mine"}, {"kind", "acp"}, {"command", "agent"}, {"env", {{"TOKEN", too_long}}}},
       "TOKEN", "131071 bytes"},
      {"save_mcp_server", {{"name", "Files"}, {"kind", "stdio"}, {"command", too_long}}, "command", "131071 bytes"},
      {"save_mcp_server", {{"name", "Files"}, {"kind", "stdio"}, {"command", "npx"}, {"args", {"-y", too_long}}},
       "args", "131071 bytes"},
      {"save_mcp_server",
       {{"name", "Files"}, {"kind", "stdio"}, {"command", "npx"}, {"env", {{"TOKEN", too_long}}}}, "TOKEN",
       "131071 bytes"},
      // Each value within its own limit, together more than a program can start with.
      {"save_custom_provider",
       {{"id", "my-acp"}, {"label", "Mine"}, {"kind", "acp"}, {"command", "agent"},
        {"args", std::vector<std::string>(25, std::string(100'000, 'a'))}},
       "The provider's command, arguments and environment",
       "(at most 1048576 bytes together, these are 2500031)"},
      {"save_mcp_server",
       {{"name", "Remote"}, {"kind", "http"}, {"url", "https://mcp.example.com/"},
        {"headers", {{"X-Key", std::string(1 << 20, 'k')}}}},
       "The header X-Key", "(at most 8192 bytes)"},
      // Nine headers, each within the value limit.
      {"save_mcp_server",
       {{"name", "Remote"}, {"kind", "http"}, {"url", "https://mcp.example.com/"},
        {"headers", [] {
           Json many = Json::object();
           for (int i = 1; i <= 9; ++i) many["X-Key-" + std::to_string(i)] = std::string(8000, 'k');
           return many;
         }()}},
       "The server's headers", "(at most 65536 bytes together, these are 72099)"},
  };
  // Through the owner's door: a custom provider is not saved remotely.
  for (const auto& c : cases) {
    std::string error = owner_call(road, c.cmd, json::write(c.args)).err;
    EXPECT_THAT(error, ::testing::HasSubstr(c.field)) << c.cmd;
    EXPECT_THAT(error, ::testing::HasSubstr(c.problem)) << c.cmd;
  }
  EXPECT_EQ(road.sql_value("SELECT COUNT(*) FROM custom_providers"), 0);
  EXPECT_EQ(road.sql_value("SELECT COUNT(*) FROM mcp_servers"), 0);
  EXPECT_EQ(road.rpc("get_settings", Json::object()), settings);
}

// A server saved before those checks, with a 10 MB command: its probe names the field and the
// limit in a short answer, never the kernel's words or the command itself.
TEST(BadInput, AProbeOfAStoredProgramNoStartTakesAnswersShort) {
  ClaudeServe road(R"({"steps": []})");
  ASSERT_TRUE(road.ready()) << road.why();
  road.sql_exec(
      "INSERT INTO mcp_servers (id, name, kind, command, args_json, env_json, url, headers_json, tools, "
      "enabled_by_default, created_at, tool_modes_json) VALUES ('big-1', 'big', 'stdio', "
      "replace(hex(zeroblob(5000000)), '0', 'x'), '[]', '{}', NULL, '{}', 'allow', 0, 1, '{}'), "
      "('long-1', 'long', 'stdio', '/nowhere/' || replace(hex(zeroblob(50000)), '0', 'y'), '[]', '{}', NULL, '{}', "
      "'allow', 0, 1, '{}')");
  auto probe = [&](const char* id) {
    auto run = owner_call(road, "probe_mcp_server", json::write(Json{{"id", id}}));
    EXPECT_EQ(run.code, 0) << run.err.substr(0, 300);
    auto answer = json::parse(run.out);
    EXPECT_TRUE(answer) << run.out.substr(0, 300);
    return answer ? answer->value("error", std::string()) : std::string();
  };
  EXPECT_EQ(probe("big-1"),
            "Could not start the server: The server's command is longer than one program argument can be (at most "
            "131071 bytes)");
  // A program that is not there is quoted short.
  std::string missing = probe("long-1");
  EXPECT_THAT(missing, ::testing::StartsWith("Could not start the server: /nowhere/yyyy"));
  EXPECT_THAT(missing, ::testing::HasSubstr("(100009 bytes)"));
  EXPECT_LT(missing.size(), 300u) << missing.substr(0, 300);
}

// A text that becomes one program argument (a model, a persona) is refused when saved with a
// NUL, which would cut what the program gets, or when longer than the kernel passes as one
// argument, which would fail every later run; through /rpc and `pellakin call` alike.
TEST(BadInput, ATextThatBecomesAProgramArgumentIsRefusedWhenSaved) {
  ClaudeServe road(R"({"steps": []})");
  ASSERT_TRUE(road.ready()) << road.why();
  const std::string agent = road.add_agent("Kept", Json{{"model", "claude-sonnet"}, {"persona", "be kind"}});
  ASSERT_FALSE(agent.empty());
  const std::string nul_reason = "must not contain a NUL character";
  const std::string long_reason = "must be at most 131071 bytes, the most one program argument holds (it is 131073)";
  const std::string too_long(131073, 'p');
  struct Case {
    std::string cmd;
    Json args;
    std::string key;
    std::string reason;
    bool owner_only = false;  // not open to /rpc's devices: `pellakin call` only
  };
  const std::vector<Case> cases = {
      {"create_agent", {{"name", "N"}, {"provider", "claude"}, {"model", std::string("claude-sonnet\0 --x", 18)}},
       "model", nul_reason},
      {"create_agent", {{"name", "N"}, {"provider", "claude"}, {"persona", std::string("be\0nice", 7)}}, "persona",
       nul_reason},
      {"create_agent", {{"name", "N"}, {"provider", "claude"}, {"persona", too_long}}, "persona", long_reason},
      {"create_agent", {{"name", "N"}, {"provider", "claude"}, {"model", too_long}}, "model", long_reason},
      {"update_agent", {{"id", agent}, {"model", std::string("opus\0", 5)}}, "model", nul_reason},
      {"update_agent", {{"id", agent}, {"persona", std::string("\0", 1)}}, "persona", nul_reason},
      {"update_agent", {{"id", agent}, {"persona", too_long}}, "persona", long_reason},
      {"update_agent", {{"id", agent}, {"model", too_long}}, "model", long_reason},
      {"import_browser_cookies", {{"name", "work"}, {"cookieJar", std::string("/tmp/jar\0.txt", 13)}}, "cookieJar",
       nul_reason, true},
  };
  for (const auto& c : cases) {
    const std::string expected = "invalid args `" + c.key + "` for command `" + c.cmd + "`: " + c.reason;
    if (!c.owner_only) {
      EXPECT_EQ(road.rpc_error(c.cmd, c.args).substr(0, 300), expected) << c.cmd << " " << c.key;
    }
    // Standard input: a long argument would not fit the command line of `pellakin call` itself.
    auto run = run_engine({"call", c.cmd, "-", "--data-dir", road.data().string()}, {}, json::write(c.args));
    EXPECT_EQ(run.code, 1) << c.cmd << " " << run.out;
    EXPECT_EQ(run.err, expected + "\n") << c.cmd << " " << c.key;
  }
  // Nothing was saved: the one agent keeps its model and persona.
  auto agents = road.rpc("list_agents", Json::object());
  ASSERT_TRUE(agents);
  ASSERT_EQ(agents->size(), 1u) << agents->dump();
  EXPECT_EQ((*agents)[0].value("model", ""), "claude-sonnet");
  EXPECT_EQ((*agents)[0].value("persona", ""), "be kind");
  // The longest text one argument holds is taken.
  EXPECT_TRUE(road.rpc("update_agent", Json{{"id", agent}, {"persona", std::string(131071, 'p')}}))
      << road.rpc_error("update_agent", Json{{"id", agent}, {"persona", std::string(131071, 'p')}}).substr(0, 200);
}

}  // namespace
}  // namespace pellakin::e2e
