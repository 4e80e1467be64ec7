// Providers through the remote command endpoint of a running `pellakin serve`: the provider list
// with versions of programs on the search path, local model servers, custom providers with
// their keys in the keychain file, and the model catalogue of an endpoint.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/json/json.hpp"
#include "base/sqlite/sqlite.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/testing/http_client.hpp"
#include "base/testing/answering_http_server.hpp"
#include "engine/testing/db_fixture.hpp"
#include "engine/testing/engine_process.hpp"
#include "engine/testing/serve_process.hpp"

namespace pellakin::e2e {
namespace {

using namespace pellakin::testing;

using pellakin::testing::AnsweringHttpServer;

class ProvidersE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    data = dir / "data";
    bin = dir / "bin";
    std::filesystem::create_directories(bin);
    for (const char* name : {"claude", "gemini", "vibe-acp"}) {
      std::filesystem::create_symlink(std::string(PELLAKIN_FAKES_DIR) + "/fake_version", bin / name);
    }
    env = {{"PATH", bin.string() + ":/usr/bin:/bin"},
           {"HOME", (dir / "home").string()},
           {"PELLAKIN_CLAUDE_BIN", std::nullopt},
           {"PELLAKIN_CODEX_BIN", std::nullopt},
           {"PELLAKIN_KEYCHAIN", "file"},
           {"PELLAKIN_MASTER_KEY", "providers-test-master-key"}};
    std::filesystem::create_directories(data);
    auto pair = run_engine({"serve", "pair", "--data-dir", data.string()}, env);
    ASSERT_EQ(pair.code, 0) << pair.err;
    ASSERT_TRUE(pair.out.starts_with("Pairing code: ")) << pair.out;
    std::string code = pair.out.substr(14, 6);
    serve = std::make_unique<ServeProcess>(std::vector<std::string>{"--port", "0", "--data-dir", data.string()}, env);
    ASSERT_TRUE(serve->wait_for_banner()) << serve->err();
    auto paired = post("/pair", R"({"code":")" + code + R"(","deviceName":"Test"})", "");
    auto reply = json::parse(paired);
    ASSERT_TRUE(reply && reply->contains("token")) << paired;
    token = (*reply)["token"].get<std::string>();
  }

  std::string post(const std::string& path, const std::string& body, const std::string& auth) {
    std::string answer = http_exchange(
        serve->port(), "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + auth +
                           "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\n\r\n" + body);
    auto split = answer.find("\r\n\r\n");
    return split == std::string::npos ? answer : answer.substr(split + 4);
  }

  // The command's result, or {"error": text} when it failed.
  Json rpc(const std::string& cmd, const std::string& args = "{}") {
    std::string body = post("/rpc", R"({"cmd":")" + cmd + R"(","args":)" + args + "}",
                            "Authorization: Bearer " + token + "\r\n");
    auto reply = json::parse(body);
    EXPECT_TRUE(reply) << body;
    if (!reply) return Json();
    if ((*reply)["ok"] == true) return (*reply)["result"];
    return Json{{"error", (*reply)["error"]}};
  }

  testing::TempDir dir;
  std::filesystem::path data, bin;
  std::map<std::string, std::optional<std::string>> env;
  std::unique_ptr<ServeProcess> serve;
  std::string token;
};

TEST_F(ProvidersE2e, ProviderListWithVersions) {
  Json list = rpc("list_providers");
  ASSERT_TRUE(list.is_array()) << json::write(list);
  std::vector<std::string> ids;
  for (const auto& e : list) ids.push_back(e["id"].get<std::string>());
  EXPECT_EQ(ids, (std::vector<std::string>{"claude", "codex", "gemini", "cursor", "opencode", "cline", "grok", "vibe",
                                           "copilot", "devin", "kimi"}));
  EXPECT_EQ(list[0]["installed"], true);
  EXPECT_EQ(list[0]["path"], (bin / "claude").string());
  EXPECT_EQ(list[0]["version"], "claude 1.0.0-fake");
  EXPECT_TRUE(list[0]["note"].is_null());
  EXPECT_EQ(list[0]["models"][0], "default");
  EXPECT_EQ(list[1]["installed"], false);
  EXPECT_TRUE(list[1]["version"].is_null());
  EXPECT_TRUE(list[1]["note"].is_string());
  EXPECT_EQ(list[2]["version"], "gemini 1.0.0-fake");
  EXPECT_TRUE(list[2]["note"].is_string());
  EXPECT_EQ(list[7]["kind"], "acp");
  EXPECT_EQ(list[7]["version"], "vibe-acp 1.0.0-fake");
  EXPECT_EQ(list[10]["installed"], false);
}

// The integrations' status on a served engine that never saw a key.
TEST_F(ProvidersE2e, ComposioIsOffOnAFreshEngine) {
  EXPECT_EQ(json::write(rpc("composio_status")),
            R"({"enabled":false,"hasKey":false,"userId":null,"rateLimit":null,"lastError":null})");
}

TEST_F(ProvidersE2e, LocalModelServers) {
  // The two servers' ports are fixed; another program holding one makes the check meaningless.
  {
    AnsweringHttpServer ollama_port("", 11434), studio_port("", 1234);
    if (!ollama_port.ok() || !studio_port.ok()) GTEST_SKIP() << "port 11434 or 1234 is taken on this machine";
  }
  EXPECT_EQ(json::write(rpc("detect_local_models")), "[]");

  AnsweringHttpServer studio(AnsweringHttpServer::json_answer(R"({"data":[{"id":"qwen-7b"},{"id":"llama-3"}]})"), 1234);
  ASSERT_TRUE(studio.ok());
  EXPECT_EQ(json::write(rpc("detect_local_models")),
            R"([{"name":"lmstudio","baseUrl":"http://127.0.0.1:1234/v1","models":["qwen-7b","llama-3"]}])");
  EXPECT_TRUE(studio.requests().at(0).starts_with("GET /v1/models HTTP/1.1\r\n"));
}

TEST_F(ProvidersE2e, CustomEndpointAndItsCatalogue) {
  AnsweringHttpServer endpoint(AnsweringHttpServer::json_answer(R"({"object":"list","data":[{"id":"served-1","context_length":8192}]})"));
  // Saving providers (which can name any program) is refused to paired devices; the rules of
  // saving are covered through the same dispatcher by the unit tests.
  Json refused = rpc("save_custom_provider",
                     R"({"id":"my-llm","label":"L","kind":"endpoint","baseUrl":")" + endpoint.base() + R"("})");
  EXPECT_EQ(json::write(refused), R"({"error":"Not allowed remotely"})");
  {
    auto db = open_live_db(data / "pellakin.sqlite3");
    ASSERT_TRUE(db.execute("INSERT INTO custom_providers (id, label, kind, base_url, env_json, created_at) "
                            "VALUES ('my-llm', 'My LLM', 'endpoint', ?1, '{\"API_KEY\":\"sk-e2e-secret-1\"}', 1)",
                            endpoint.base() + "/v1"));
  }
  Json live = rpc("list_models", R"({"provider":"my-llm"})");
  EXPECT_EQ(live["source"], "live") << json::write(live);
  EXPECT_EQ(live["models"][0]["id"], "served-1");
  EXPECT_EQ(live["models"][0]["contextWindow"], 8192);
  ASSERT_EQ(endpoint.requests().size(), 1u);
  EXPECT_NE(endpoint.requests()[0].find("GET /v1/models HTTP/1.1\r\n"), std::string::npos);
  EXPECT_NE(endpoint.requests()[0].find("Authorization: Bearer sk-e2e-secret-1\r\n"), std::string::npos);
  Json cached = rpc("list_models", R"({"provider":"my-llm"})");
  EXPECT_EQ(cached["source"], "cache");
  EXPECT_EQ(cached["fetchedAt"], live["fetchedAt"]);
  EXPECT_EQ(endpoint.requests().size(), 1u);

  auto db = sqlite::Database::open(data / "pellakin.sqlite3");
  ASSERT_TRUE(db);
  auto row = db->query_value<std::string>("SELECT models_json FROM provider_models WHERE provider = 'my-llm'");
  ASSERT_TRUE(row && *row);
  EXPECT_NE((*row)->find(R"("id":"served-1")"), std::string::npos);
}

}  // namespace
}  // namespace pellakin::e2e
