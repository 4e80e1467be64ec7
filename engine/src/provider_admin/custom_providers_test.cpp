#include "engine/src/provider_admin/custom_providers.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "engine/src/dispatch_args/command.hpp"
#include "engine/testing/test_engine.hpp"
#include "engine/testing/memory_secret_store.hpp"
#include "engine/src/providers/provider_resolution.hpp"
#include "engine/src/providers/provider_secrets.hpp"

namespace pellakin::provider_admin {
namespace {

using MemoryStore = pellakin::testing::MemorySecretStore;

std::string error_of(const dispatch::CommandReply& r) { return r ? std::string() : r.error(); }

CustomProviderInput endpoint(std::string id = "llm") {
  CustomProviderInput in;
  in.id = std::move(id);
  in.label = "Local";
  in.kind = "endpoint";
  in.base_url = "http://127.0.0.1:8080/v1";
  return in;
}

TEST(CustomProviderChecks, RefusalsInOrder) {
  auto with = [](auto change) {
    CustomProviderInput in = endpoint();
    change(in);
    auto r = validate_custom_provider(in);
    return r ? std::string("ok") : r.error();
  };
  std::map<std::string, std::string> env64, env65;
  for (int i = 0; i < 65; ++i) (i < 64 ? env64 : env65)["V" + std::to_string(i)] = "x";
  env65 = env64;
  env65["V64"] = "x";
  struct Case {
    std::string name;
    std::function<void(CustomProviderInput&)> change;
    std::string expected;
  } cases[] = {
      {"one byte id", [](auto& in) { in.id = "a"; }, "Invalid provider id"},
      {"two byte id", [](auto& in) { in.id = "ab"; }, "ok"},
      {"32 byte id", [](auto& in) { in.id = std::string(32, 'a'); }, "ok"},
      {"33 byte id", [](auto& in) { in.id = std::string(33, 'a'); }, "Invalid provider id"},
      {"upper case", [](auto& in) { in.id = "Llm"; }, "Invalid provider id"},
      {"underscore", [](auto& in) { in.id = "l_m"; }, "Invalid provider id"},
      {"claude", [](auto& in) { in.id = "claude"; }, "Invalid provider id"},
      {"codex", [](auto& in) { in.id = "codex"; }, "Invalid provider id"},
      {"gemini", [](auto& in) { in.id = "gemini"; }, "Invalid provider id"},
      {"kimi", [](auto& in) { in.id = "kimi"; }, "Invalid provider id"},
      {"program names are free", [](auto& in) { in.id = "cursor-agent"; }, "ok"},
      {"bad id before blank kind", [](auto& in) { in.id = "A"; in.kind = ""; }, "Invalid provider id"},
      {"blank label", [](auto& in) { in.label = "   "; }, "Label is required"},
      {"60 characters", [](auto& in) { in.label = std::string(30, 'a') + std::string(30, 'e') ; }, "ok"},
      {"60 wide characters", [](auto& in) { std::string l; for (int i = 0; i < 60; ++i) l += "é"; in.label = l; }, "ok"},
      {"61 characters", [](auto& in) { in.label = std::string(61, 'a'); }, "Label is too long"},
      {"64 variables", [&](auto& in) { in.env = env64; }, "ok"},
      {"65 variables", [&](auto& in) { in.env = env65; }, "Invalid env name"},
      {"digit first", [](auto& in) { in.env = std::map<std::string, std::string>{{"1A", "x"}}; }, "Invalid env name"},
      {"hyphen", [](auto& in) { in.env = std::map<std::string, std::string>{{"A-B", "x"}}; }, "Invalid env name"},
      {"underscore letter digit", [](auto& in) { in.env = std::map<std::string, std::string>{{"_a1", "x"}}; }, "ok"},
      {"NUL value", [](auto& in) { in.env = std::map<std::string, std::string>{{"A", std::string("a\0b", 3)}}; },
       "Invalid env value"},
      {"64 arguments", [](auto& in) { in.args = std::vector<std::string>(64, "x"); }, "ok"},
      {"65 arguments", [](auto& in) { in.args = std::vector<std::string>(65, "x"); }, "Invalid arguments"},
      {"other scheme", [](auto& in) { in.base_url = "ftp://127.0.0.1/v1"; }, "Invalid base URL"},
      {"no address", [](auto& in) { in.base_url.reset(); }, "Invalid base URL"},
      {"acp without command", [](auto& in) { in.kind = "acp"; }, "Command is required"},
      {"acp with a tab", [](auto& in) { in.kind = "acp"; in.command = "my\tagent"; }, "Command is required"},
      {"upper case kind", [](auto& in) { in.kind = "ACP"; }, "Unknown provider kind: ACP"},
  };
  for (const auto& c : cases) EXPECT_EQ(with(c.change), c.expected) << c.name;
}

TEST(CustomProviderChecks, Normalises) {
  CustomProviderInput in = endpoint();
  in.base_url = "  http://127.0.0.1:8080/v1///  ";
  in.command = "ignored";
  in.args = std::vector<std::string>{"a"};
  in.label = "  Local  ";
  in.model = "   ";
  auto p = validate_custom_provider(in).value();
  EXPECT_EQ(p.base_url, std::optional<std::string>("http://127.0.0.1:8080/v1"));
  EXPECT_EQ(p.command, std::nullopt);
  EXPECT_TRUE(p.args.empty());
  EXPECT_EQ(p.label, "  Local  ");
  EXPECT_EQ(p.model, std::nullopt);

  CustomProviderInput acp;
  acp.id = "mine";
  acp.label = "Mine";
  acp.kind = "acp";
  acp.command = "  my-agent --x ";
  acp.base_url = "http://x";
  acp.args = std::vector<std::string>{"--acp"};
  auto a = validate_custom_provider(acp).value();
  EXPECT_EQ(a.command, std::optional<std::string>("my-agent --x"));
  EXPECT_EQ(a.base_url, std::nullopt);
  EXPECT_EQ(a.args, std::vector<std::string>{"--acp"});
}

class CustomProviderStore : public ::testing::Test {
 protected:
  CustomProviderStore() {
    engine.core()->vault.with([&](auto& s) { s = store; });
  }
  std::string scalar(const std::string& sql) {
    return engine.core()->with_db([&](sqlite::Database& db) {
      auto v = db.query_value<std::string>(sql).value();
      return v.value_or("<none>");
    });
  }
  pellakin::testing::TestEngine engine;
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
};

TEST_F(CustomProviderStore, SaveKeepsSecretsInTheStoreAndMasksReplies) {
  auto saved = engine.call("save_custom_provider",
                           R"({"id":"llm","label":"Local","kind":"endpoint","baseUrl":"http://127.0.0.1:9/v1/",)"
                           R"("env":{"API_KEY":"sk-secret-value","B":"two"},"command":"x","args":["y"]})");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, R"({"id":"llm","label":"Local","kind":"endpoint","command":null,"args":[],)"
                    R"("env":{"API_KEY":"********","B":"********"},"baseUrl":"http://127.0.0.1:9/v1","model":null})");
  EXPECT_EQ(scalar("SELECT env_json FROM custom_providers"), R"({"API_KEY":"{{keychain}}","B":"{{keychain}}"})");
  EXPECT_EQ(store->values["provider.llm.API_KEY"], "sk-secret-value");
  auto listed = engine.call("list_custom_providers");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->find("sk-secret"), std::string::npos);

  // The resolution hands out markers; the store gives the values back.
  auto spec = engine.core()->with_db([](sqlite::Database& db) { return providers::resolve_provider_spec(db, "llm"); });
  auto env = std::get<providers::EndpointProvider>(**spec).env;
  ASSERT_TRUE(providers::reveal_env_secrets([&](const std::string& name) { return store->get(name); }, "llm", env));
  EXPECT_EQ(env["API_KEY"], "sk-secret-value");

  // A masked value keeps the stored one; a dropped name loses its secret; a new value replaces.
  ASSERT_TRUE(engine.call("save_custom_provider",
                          R"({"id":"llm","label":"Local","kind":"endpoint","baseUrl":"http://127.0.0.1:9/v1",)"
                          R"("env":{"API_KEY":"********"}})"));
  EXPECT_EQ(store->values["provider.llm.API_KEY"], "sk-secret-value");
  EXPECT_FALSE(store->values.contains("provider.llm.B"));
  EXPECT_EQ(error_of(engine.call("save_custom_provider",
                                 R"({"id":"llm","label":"Local","kind":"endpoint","baseUrl":"http://127.0.0.1:9/v1",)"
                                 R"("env":{"NEW":"********"}})")),
            "Invalid env value");

  ASSERT_TRUE(engine.call("delete_custom_provider", R"({"id":"llm"})"));
  EXPECT_TRUE(store->values.empty());
}

// A keychain that does not answer, as the Secret Service without a session bus: its status says
// so, and its writes fail on the read they begin with.
class SilentKeychain final : public core::SecretStore {
 public:
  core::SecretStoreStatus status() override { return {"none", false, std::string("did not answer")}; }
  Status set(const std::string&, const std::string&) override { return fail("Could not read from the keychain"); }
  Result<std::optional<std::string>> get(const std::string&) override {
    return fail("Could not read from the keychain");
  }
  Status remove(const std::string&) override { return fail("Could not read from the keychain"); }
};

TEST_F(CustomProviderStore, NoStoreRefusesSecretsButNotProviders) {
  using Store = std::shared_ptr<core::SecretStore>;
  for (const Store& none : {Store(), Store(std::make_shared<SilentKeychain>())}) {
    engine.core()->vault.with([&](auto& s) { s = none; });
    auto refused = engine.call("save_custom_provider",
                               R"({"id":"llm","label":"L","kind":"endpoint","baseUrl":"http://h/v1","env":{"K":"v"}})");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Could not keep the provider's environment in the keychain: No keychain available");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM custom_providers"), "0");
  }
  EXPECT_TRUE(engine.call("save_custom_provider", R"({"id":"llm","label":"L","kind":"endpoint","baseUrl":"http://h"})"));
}

TEST_F(CustomProviderStore, ResaveKeepsPlaceAndCreatedAtAndForgetsModels) {
  ASSERT_TRUE(engine.call("save_custom_provider", R"({"id":"first","label":"A","kind":"acp","command":"a"})"));
  ASSERT_TRUE(engine.call("save_custom_provider", R"({"id":"second","label":"B","kind":"acp","command":"b"})"));
  engine.exec("UPDATE custom_providers SET created_at = 5 WHERE id = 'first'");
  engine.exec("INSERT INTO provider_models (provider, models_json, fetched_at) VALUES ('first', '[]', 1), "
              "('second', '[]', 1)");
  ASSERT_TRUE(engine.call("save_custom_provider", R"({"id":"first","label":"A2","kind":"acp","command":"a"})"));
  EXPECT_EQ(scalar("SELECT created_at FROM custom_providers WHERE id = 'first'"), "5");
  EXPECT_EQ(scalar("SELECT group_concat(provider) FROM provider_models"), "second");
  auto listed = engine.call("list_custom_providers");
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->starts_with(R"([{"id":"first","label":"A2")")) << *listed;

  // A row whose lists do not read lists with empty ones.
  engine.exec("UPDATE custom_providers SET args_json = 'nope' WHERE id = 'second'");
  listed = engine.call("list_custom_providers");
  ASSERT_TRUE(listed);
  EXPECT_NE(listed->find(R"("id":"second","label":"B","kind":"acp","command":"b","args":[])"), std::string::npos);
}

TEST_F(CustomProviderStore, DeleteRules) {
  ASSERT_TRUE(engine.call("save_custom_provider", R"({"id":"used","label":"U","kind":"acp","command":"u"})"));
  ASSERT_TRUE(engine.call("save_custom_provider", R"({"id":"free","label":"F","kind":"acp","command":"f"})"));
  engine.add_agent("a1");
  engine.exec("UPDATE agents SET provider = 'used'");
  engine.exec("INSERT INTO provider_models (provider, models_json, fetched_at) VALUES ('used', '[]', 1)");
  engine.exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('defaultProvider', 'used')");
  EXPECT_EQ(error_of(engine.call("delete_custom_provider", R"({"id":"used"})")), "Provider is in use");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM custom_providers"), "2");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM provider_models"), "1");

  engine.exec("UPDATE agents SET provider = 'claude'");
  ASSERT_TRUE(engine.call("delete_custom_provider", R"({"id":"free"})"));
  EXPECT_EQ(engine.setting("defaultProvider"), std::optional<std::string>("used"));
  EXPECT_EQ(*engine.call("delete_custom_provider", R"({"id":"used"})"), "null");
  EXPECT_EQ(engine.setting("defaultProvider"), std::optional<std::string>(""));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM provider_models"), "0");
  EXPECT_EQ(*engine.call("delete_custom_provider", R"({"id":"never"})"), "null");
}

TEST_F(CustomProviderStore, ArgumentErrorsComeFirst) {
  auto missing = engine.call("save_custom_provider", R"({"label":"L","kind":"acp"})");
  EXPECT_EQ(error_of(missing),
            "invalid args `id` for command `save_custom_provider`: command save_custom_provider missing required key id");
  auto wrong = engine.call("save_custom_provider", R"({"id":"A","label":"L","kind":"acp","env":{"K":1}})");
  EXPECT_TRUE(error_of(wrong).starts_with("invalid args `env` for command `save_custom_provider`: ")) << error_of(wrong);
}

}  // namespace
}  // namespace pellakin::provider_admin
