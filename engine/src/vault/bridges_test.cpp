#include "engine/src/vault/bridges.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/testing/vault_engine.hpp"

namespace pellakin::vault {
namespace {

using testing::ScopedEnv;
using pellakin::testing::VaultEngine;

// The scripted op and bw (fakes/fake_password_cli) on the engine's child search path.
struct BridgeTest : ::testing::Test {
  BridgeTest()
      : scenario_env("FAKE_PASSWORD_CLI_SCENARIO", (engine.dir() / "scenario.json").string()),
        log_env("FAKE_PASSWORD_CLI_LOG", (engine.dir() / "calls.jsonl").string()) {
    engine.link_fake("op", "fake_password_cli");
    engine.link_fake("bw", "fake_password_cli");
    runner = {engine.core()->child_path.snapshot(), std::string("bw-session-value")};
  }
  // Rules for op and bw: {"op": [...], "bw": [...]}.
  void rules(const Json& r) { engine.dir().write("scenario.json", json::write(r)); }
  static Json rule(std::vector<std::string> args, std::string out, int code = 0) {
    Json j = Json::object();
    j["args"] = args;
    j["out"] = out;
    j["code"] = code;
    return j;
  }
  std::vector<Json> calls() { return testing::read_json_lines(engine.dir() / "calls.jsonl"); }

  VaultEngine engine;
  ScopedEnv scenario_env, log_env;
  BridgeRunner runner;
};

TEST_F(BridgeTest, StatusFromTheProgramsAnswers) {
  rules(Json::parse(R"({"op":[], "bw":[]})"));
  auto missing = bridge_status(BridgeRunner{(engine.dir() / "empty").string(), std::nullopt}, "1password");
  EXPECT_EQ(json::write(bridge_status_json(*missing)),
            R"({"provider":"1password","installed":false,"signedIn":false,"account":null,)"
            R"("hint":"Install the 1Password CLI (op) to use this bridge."})");
  EXPECT_EQ(bridge_status(runner, "1Password").error(), "Unknown provider");

  Json r = Json::object();
  r["op"] = Json::array({rule({"--version"}, "2.30.0\n"), rule({"whoami", "--format", "json"}, R"({"email":"me@example.com"})")});
  r["bw"] = Json::array({rule({"--version"}, "2024.1.0\n"),
                         rule({"status"}, R"(Update available {"status":"locked","userEmail":"me@bw.example"})")});
  rules(r);
  EXPECT_EQ(json::write(bridge_status_json(*bridge_status(runner, "1password"))),
            R"({"provider":"1password","installed":true,"signedIn":true,"account":"me@example.com","hint":null})");
  EXPECT_EQ(json::write(bridge_status_json(*bridge_status(runner, "bitwarden"))),
            R"({"provider":"bitwarden","installed":true,"signedIn":false,"account":"me@bw.example",)"
            R"("hint":"Unlock with `bw unlock` and start Pellakin with BW_SESSION in its environment."})");
  r["op"][1]["code"] = 1;
  rules(r);
  auto signed_out = bridge_status(runner, "1password");
  EXPECT_FALSE(signed_out->signed_in);
  EXPECT_EQ(signed_out->hint, "Sign in with `op signin` in a terminal.");
}

TEST_F(BridgeTest, SearchLimitsFiltersAndSkips) {
  Json items = Json::array();
  items.push_back(Json::parse(R"({"title":"no id"})"));
  items.push_back(Json::parse(R"({"id":"","title":"empty id"})"));
  items.push_back(Json::parse(R"({"id":"x1","title":"Other","additional_information":"\u00c4PFEL@example.com"})"));
  for (int i = 0; i < 40; ++i) {
    items.push_back(Json::parse(R"({"id":"id)" + std::to_string(i) + R"(","title":"Mail )" + std::to_string(i) + R"("})"));
  }
  Json r = Json::object();
  r["op"] = Json::array({rule({"item", "list", "--format", "json"}, json::write(items))});
  r["bw"] = Json::array({rule({"--nointeraction", "list", "items", "--search=mail box"},
                              R"([{"id":"b1","name":"Mail box","login":{"username":"me"}},{"id":"b2","login":7}])"),
                         rule({"--nointeraction", "list", "items", "--search=" + std::string(200, 'a')}, "[]")});
  rules(r);

  auto all = bridge_search(runner, "1password", "  MAIL ");
  ASSERT_TRUE(all) << all.error();
  ASSERT_EQ(all->size(), 25u);
  EXPECT_EQ(all->front().id, "id0");
  EXPECT_EQ(all->back().id, "id24");
  auto unicode = bridge_search(runner, "1password", "\xc3\xa4pfel");
  ASSERT_EQ(unicode->size(), 1u);
  EXPECT_EQ(unicode->front().subtitle, "\xc3\x84PFEL@example.com");

  auto bw = bridge_search(runner, "bitwarden", " mail box ");
  EXPECT_EQ(json::write(bridge_hits_json(*bw)),
            R"([{"id":"b1","title":"Mail box","subtitle":"me"},{"id":"b2","title":"","subtitle":""}])");

  EXPECT_EQ(bridge_search(runner, "bitwarden", std::string(200, 'a')).value().size(), 0u);
  EXPECT_EQ(bridge_search(runner, "bitwarden", " " + std::string(200, 'a')).error(), "Query is too long");
  EXPECT_EQ(bridge_search(BridgeRunner{(engine.dir() / "empty").string(), std::nullopt}, "1password", "x").error(),
            "1Password search failed. Sign in with `op signin` in a terminal.");
}

TEST_F(BridgeTest, ImportStoresThePasswordAsAVaultEntry) {
  Json r = Json::object();
  r["op"] = Json::array({rule({"item", "get", "op-item_1", "--fields", "password", "--reveal", "--format", "json"},
                              R"([{"id":"password","value":"op secret \n"},{"value":"second"}])")});
  r["bw"] = Json::array({rule({"--nointeraction", "get", "password", "bw-item"}, " bw secret\r\n"),
                         rule({"--nointeraction", "get", "password", "empty"}, "\n"),
                         Json::parse(R"({"args":["--nointeraction","get","password","binary"],"out_hex":"70ff0a"})")});
  rules(r);

  auto op = bridge_import(*engine.core(), runner, "1password", "op-item_1", "OP_SECRET");
  ASSERT_TRUE(op) << op.error();
  EXPECT_EQ(engine.memory().values.at("OP_SECRET"), "op secret \n");
  EXPECT_EQ(op->note, "Imported from 1Password");
  EXPECT_EQ(op->source, "1password");

  auto bw = bridge_import(*engine.core(), runner, "bitwarden", "bw-item", "OP_SECRET");
  ASSERT_TRUE(bw);
  EXPECT_EQ(engine.memory().values.at("OP_SECRET"), " bw secret");
  EXPECT_EQ(bw->created_at, op->created_at);
  EXPECT_EQ(bw->source, "bitwarden");
  EXPECT_EQ(bw->note, "Imported from Bitwarden");
  EXPECT_EQ(engine.event_names(), (std::vector<std::string>{"agent://vault", "agent://vault"}));

  // The session goes to bw and to nothing else; no program sees the master key.
  ScopedEnv inherited("BW_SESSION", "inherited-session");
  ASSERT_TRUE(bridge_import(*engine.core(), runner, "1password", "op-item_1", "AGAIN"));
  for (const auto& call : calls()) {
    EXPECT_EQ(call["bw_session"], call["program"] == "bw" ? Json("bw-session-value") : Json(nullptr)) << call;
    EXPECT_EQ(call["master_key"], nullptr);
  }

  const std::vector<std::tuple<std::string, std::string, std::string, std::string>> refused = {
      {"bitwarden", "empty", "NAME", "Item has no password"},
      {"bitwarden", "binary", "NAME", "Item has no usable password"},
      {"bitwarden", "unknown", "NAME",
       "Could not read the item from Bitwarden. Unlock with `bw unlock` and start Pellakin with BW_SESSION in its "
       "environment."},
      {"bitwarden", "-flag", "NAME", "Invalid item id"},
      {"bitwarden", "a/b", "NAME", "Invalid item id"},
      {"bitwarden", std::string(65, 'a'), "NAME", "Invalid item id"},
      {"bitwarden", "bw-item", "lower", "Invalid vault name"},
      {"keepass", "bw-item", "NAME", "Unknown provider"},
  };
  for (const auto& [provider, item, name, error] : refused) {
    EXPECT_EQ(bridge_import(*engine.core(), runner, provider, item, name).error(), error) << item;
  }
  EXPECT_FALSE(engine.memory().values.contains("NAME"));
}

TEST(BridgeOutput, JsonAfterLeadingText) {
  EXPECT_EQ(parse_cli_json("warning: old version\n{\"a\":1}\n"), Json::parse(R"({"a":1})"));
  EXPECT_EQ(parse_cli_json("[1,2]"), Json::parse("[1,2]"));
  EXPECT_EQ(parse_cli_json("no json here"), std::nullopt);
  EXPECT_EQ(parse_cli_json("{\"a\":1} trailing"), std::nullopt);
}

}  // namespace
}  // namespace pellakin::vault
