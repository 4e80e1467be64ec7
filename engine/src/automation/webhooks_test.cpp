// The webhook commands through the command table over a real engine database, with a secret
// store held in memory.
#include "engine/src/automation/webhooks.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/testing/memory_secret_store.hpp"
#include "engine/testing/routine_fixture.hpp"
#include "engine/testing/test_engine.hpp"

namespace pellakin::automation {
namespace {

using pellakin::testing::MemorySecretStore;

class Webhooks : public ::testing::Test {
 protected:
  void SetUp() override {
    engine.core()->vault.with([&](auto& s) { s = store; });
    routine = add_ada_with_routine(engine, "p");
    Json nodes = Json::array({Json{{"id", "t"}, {"kind", "trigger"}, {"config", {{"mode", "webhook"}}}}});
    auto saved = engine.call("save_workflow", json::write(Json{{"name", "w"}, {"enabled", false}, {"nodes", nodes},
                                                               {"edges", Json::array()}}));
    workflow = json::parse(saved.value()).value()["id"].get<int64_t>();
  }
  // The reply's JSON, or the error text as a JSON string.
  Json create(const Json& args) {
    auto r = engine.call("create_webhook", json::write(args));
    return r ? json::parse(*r).value() : Json(r.error());
  }

  pellakin::testing::TestEngine engine;
  std::shared_ptr<MemorySecretStore> store = std::make_shared<MemorySecretStore>();
  int64_t routine = 0, workflow = 0;
};

TEST_F(Webhooks, CreateChecksNameAndTargetAndStoresTheTargetAsGiven) {
  const struct {
    Json args;
    Json want;  // the target of the reply, or the error text
  } cases[] = {
      {{{"name", "  hook  "}, {"target", {{"kind", "routine"}, {"id", routine}}}},
       {{"kind", "routine"}, {"id", std::to_string(routine)}}},
      {{{"name", "h"}, {"target", Json::array({"workflow", std::to_string(workflow)})}},  // disabled is fine
       {{"kind", "workflow"}, {"id", std::to_string(workflow)}}},
      {{{"name", "h"}, {"target", {{"kind", "agent"}, {"id", "a1"}, {"extra", 1}}}}, {{"kind", "agent"}, {"id", "a1"}}},
      {{{"name", "   "}, {"target", {{"kind", "routine"}, {"id", routine}}}}, "name must not be blank"},
      {{{"name", "h"}, {"target", {{"kind", "Routine"}, {"id", routine}}}}, "Unknown target"},
      {{{"name", "h"}, {"target", {{"kind", "workflow"}, {"id", " " + std::to_string(workflow)}}}}, "Unknown target"},
      {{{"name", "h"}, {"target", {{"kind", "routine"}, {"id", 999}}}}, "Unknown target"},
      {{{"name", "h"}, {"target", {{"kind", "agent"}, {"id", "nobody"}}}}, "Unknown target"},
      {{{"name", "h"}, {"target", {{"kind", "routine"}}}},
       "invalid args `target` for command `create_webhook`: missing field `id`"},
      {{{"name", "h"}, {"target", Json::array({"routine"})}},
       "invalid args `target` for command `create_webhook`: invalid length 1, expected struct WebhookTarget with 2 "
       "elements"},
      {{{"name", "h"}, {"target", {{"kind", 1}, {"id", 1}}}},
       "invalid args `target` for command `create_webhook`: invalid type: integer `1`, expected a string"},
      {{{"target", {{"kind", "routine"}, {"id", routine}}}},
       "invalid args `name` for command `create_webhook`: command create_webhook missing required key name"},
  };
  for (const auto& c : cases) {
    Json got = create(c.args);
    EXPECT_EQ(got.is_object() ? got["target"] : got, c.want) << json::write(c.args);
  }
  EXPECT_EQ(engine.scalar("SELECT name || '|' || target_id FROM webhooks ORDER BY id LIMIT 1"),
            "hook|" + std::to_string(routine));
  EXPECT_EQ(engine.scalar("SELECT count(*) FROM webhooks"), "3") << "refusals store nothing";
}

TEST_F(Webhooks, SecretsLiveInTheStoreAndGoWithTheirWebhook) {
  Json plain = create({{"name", "p"}, {"target", {{"kind", "routine"}, {"id", routine}}}, {"secret", ""}});
  EXPECT_EQ(plain["hasSecret"], false);
  Json hook = create({{"name", "s"}, {"target", {{"kind", "routine"}, {"id", routine}}}, {"secret", " s3cret "}});
  ASSERT_TRUE(hook.is_object()) << hook;
  EXPECT_EQ(hook["hasSecret"], true);
  const int64_t id = hook["id"].get<int64_t>();
  const std::string name = "webhook." + std::to_string(id) + ".secret";
  EXPECT_EQ(store->values[name], " s3cret ") << "kept as given";
  EXPECT_EQ(engine.scalar("SELECT secret FROM webhooks WHERE id = ?1", id), std::string(kWebhookSecretMarker));
  EXPECT_EQ(engine.scalar("SELECT count(*) FROM webhooks WHERE secret = ' s3cret '"), "0") << "never in the row";

  auto found = engine.locked([&](sqlite::Database& db) {
    std::string token = db.query_value<std::string>("SELECT route_token FROM webhooks WHERE id = ?1", id).value().value();
    EXPECT_EQ(token.size(), 32u);
    auto hit = find_webhook_by_route_token(db, token).value();
    token.back() = token.back() == '0' ? '1' : '0';
    EXPECT_FALSE(find_webhook_by_route_token(db, token).value()) << "one character off finds nothing";
    return hit;
  });
  ASSERT_TRUE(found);
  EXPECT_EQ(webhook_signing_secret(*engine.core(), *found).value(), " s3cret ");

  EXPECT_EQ(engine.call("delete_webhook", json::write(Json{{"id", id}})).value(), "null");
  EXPECT_FALSE(store->values.contains(name));
  EXPECT_EQ(engine.call("delete_webhook", R"({"id":424242})").value(), "null");
  EXPECT_EQ(engine.call("delete_webhook", R"({"id":"1"})").error(),
            "invalid args `id` for command `delete_webhook`: invalid type: string \"1\", expected i64");
  EXPECT_EQ(engine.call("delete_webhook", "{}").error(),
            "invalid args `id` for command `delete_webhook`: command delete_webhook missing required key id");

  store->available = false;
  EXPECT_EQ(create({{"name", "x"}, {"target", {{"kind", "routine"}, {"id", routine}}}, {"secret", "k"}}),
            Json("No keychain available: webhook secrets are kept in the keychain"));
  EXPECT_EQ(create({{"name", "x"}, {"target", {{"kind", "routine"}, {"id", routine}}}})["hasSecret"], false);
}

TEST_F(Webhooks, ListShowsLocalAndPublicUrlsByTheSettings) {
  create({{"name", "r"}, {"target", {{"kind", "routine"}, {"id", routine}}}, {"secret", "k"}});
  create({{"name", "a"}, {"target", {{"kind", "agent"}, {"id", "a1"}}}, {"secret", "k"}});
  create({{"name", "w"}, {"target", {{"kind", "workflow"}, {"id", workflow}}}});
  auto list = [&] { return json::parse(engine.call("list_webhooks").value()).value(); };
  auto token = [&](int64_t i) {
    return engine.scalar("SELECT route_token FROM webhooks ORDER BY id LIMIT 1 OFFSET ?1", i);
  };

  Json off = list();
  ASSERT_EQ(off.size(), 3u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : off[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "target", "url", "hasSecret", "createdAt", "lastHitAt"}));
  EXPECT_TRUE(off[0]["url"].is_null()) << "no local address while the API is off";

  engine.exec("INSERT INTO settings (key, value) VALUES ('automationEnabled', 'true'), ('automationPort', '4555'), "
              "('publicWebhookEnabled', 'true'), ('publicWebhookHost', 'Hooks.Example.COM.')");
  Json on = list();
  EXPECT_EQ(on[0]["url"], "http://127.0.0.1:4555/hook/" + token(0));
  EXPECT_EQ(on[0]["publicUrl"], "https://hooks.example.com/hook/" + token(0));
  EXPECT_FALSE(on[1].contains("publicUrl")) << "an agent webhook stays local";
  EXPECT_FALSE(on[2].contains("publicUrl")) << "so does one without a secret";
  EXPECT_EQ(on[2]["url"], "http://127.0.0.1:4555/hook/" + token(2));
}

}  // namespace
}  // namespace pellakin::automation
