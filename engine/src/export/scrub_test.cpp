#include "engine/src/export/scrub.hpp"

#include <gtest/gtest.h>

#include "base/testing/temp_dir.hpp"
#include "engine/src/agent_record/coding.hpp"
#include "engine/testing/db_fixture.hpp"
#include "engine/src/db/open.hpp"

namespace pellakin::xfer {
namespace {

using pellakin::testing::scalar;

TEST(RedactArgs, EmptiesSecretValuesAndKeepsTheRest) {
  struct Case {
    std::vector<std::string> in, out;
  };
  const Case cases[] = {
      {{"--api-key", "k1", "--model", "m"}, {"--api-key", "", "--model", "m"}},
      {{"TOKEN=abc"}, {"TOKEN="}},
      {{"DB_URL=postgres://user:pw@db.host:5432/app?sslmode=require"}, {"DB_URL=postgres://db.host:5432/app"}},
      {{"MODE=fast"}, {"MODE=fast"}},
      // Not a secret name (my, key), but the redaction pass knows the *_KEY= form.
      {{"MY_KEY=abc"}, {""}},
      {{"Authorization: Bearer abc.def"}, {""}},
      {{"https://example.com/mcp?token=1#x"}, {"https://example.com/mcp"}},
      {{"plain", "--verbose", "value"}, {"plain", "--verbose", "value"}},
      // The value after a secret option, but not another option.
      {{"--password", "--next", "x"}, {"--password", "--next", "x"}},
      {{"https://u:p@host=x/y"}, {"https://host=x/y"}},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_args(c.in), c.out) << c.in[0];
}

TEST(RedactArgs, SecretNamesAreWholeWords) {
  struct Case {
    std::string_view name;
    bool secret;
  };
  const Case cases[] = {
      {"token", true},       {"GITHUB_TOKEN", true},   {"tokens", false},     {"api_key", true},
      {"my_key", false},     {"key", true},            {"PRIVATE-KEY", true}, {"passwords", false},
      {"--access.key", true}, {"monkey", false},       {"x-api-key", true},   {"keys", false},
      {"credentials", true}, {"db_pwd", true},         {"auth", true},        {"author", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_secret_name(c.name), c.secret) << c.name;
}

TEST(RedactCommandLine, RejoinsOnlyWhenSomethingWasRemoved) {
  EXPECT_EQ(redact_command_line("run  --api-key k1\t--model m"), "run --api-key '' --model m");
  EXPECT_EQ(redact_command_line("npm  run\tbuild\n--watch"), "npm  run\tbuild\n--watch");
  EXPECT_EQ(redact_url("https://a:b@h.example/p/q?x#y"), "https://h.example/p/q");
  EXPECT_EQ(redact_url("no scheme?x"), "no scheme?x");
}

TEST(ScrubDatabaseCopy, RemovesEveryCredentialAndCompacts) {
  testing::TempDir dir;
  auto file = dir / "copy.sqlite3";
  {
    auto db = db::open_database(file);
    ASSERT_TRUE(db) << db.error().message;
    agent::AgentCoding secret_coding;
    secret_coding.setup_script = "./setup --token s3cr3tvalue";
    secret_coding.scripts.push_back({.id = "a", .name = "a", .command = "deploy --api-key abc123"});
    ASSERT_TRUE(db->exec(
        "INSERT INTO settings (key, value) VALUES ('automationToken', 't1'), ('automationFeedToken', 't2'),"
        " ('telegram_pairing', 'p'), ('telegram_offset', '5'), ('remote.pair', 'code'),"
        " ('automationEnabled', 'true'), ('telegram_enabled', 'true'), ('trace', 'true');"
        "INSERT INTO webhooks (name, target_kind, target_id, route_token, secret, created_at)"
        " VALUES ('w1', 'agent', 'a', 'route1', 'whsec', 1), ('w2', 'agent', 'a', 'route2', NULL, 1);"
        "INSERT INTO remote_devices (id, name, token_hash, created_at) VALUES ('d1', 'phone', 'h', 1);"
        "INSERT INTO mcp_servers (id, name, kind, command, args_json, env_json, url, headers_json, created_at) VALUES"
        " ('s1', 'one', 'http', NULL, '[]', '{}', 'https://u:p@mcp.example/x?key=1', '{\"Authorization\":\"Bearer q\"}', 1),"
        " ('s2', 'two', 'stdio', 'srv', '[\"--token\",\"abc\",\"ok\"]', '{\"API_KEY\":\"v\",\"MODE\":\"m\"}', NULL, 'broken', 1),"
        " ('s3', 'three', 'stdio', 'srv', 'not json', '[1]', NULL, '{}', 1);"
        "INSERT INTO custom_providers (id, label, kind, command, args_json, env_json, base_url, created_at) VALUES"
        " ('p1', 'P', 'endpoint', NULL, '[]', '{\"OPENAI_API_KEY\":\"sk\"}', 'http://k@local:8080/v1?x', 1);"));
    ASSERT_TRUE(db->execute(
        "INSERT INTO agents (id, name, provider, workspace, full_access, status, created_at, coding_json) VALUES"
        " ('a', 'a', 'claude', '/tmp', 0, 'idle', 1, ?1), ('b', 'b', 'claude', '/tmp', 0, 'idle', 2, ?2),"
        " ('c', 'c', 'claude', '/tmp', 0, 'idle', 3, 'nonsense')",
        agent::write_agent_coding(secret_coding), std::string(R"({ "setupScript" : "make" })")));
  }
  ASSERT_TRUE(scrub_database_copy(file));

  auto db = sqlite::Database::open(file);
  ASSERT_TRUE(db);
  EXPECT_EQ(scalar(*db,
                   "SELECT group_concat(key || '=' || value, ',') FROM "
                   "(SELECT key, value FROM settings WHERE key != 'appVersion' ORDER BY key)"),
            "automationEnabled=false,telegram_enabled=false,trace=true");
  EXPECT_EQ(scalar(*db, "SELECT count(*) FROM webhooks WHERE secret IS NULL AND length(route_token) = 48 "
                        "AND route_token NOT IN ('route1', 'route2') AND route_token = lower(route_token)"),
            "2");
  EXPECT_EQ(scalar(*db, "SELECT count(DISTINCT route_token) FROM webhooks"), "2");
  EXPECT_EQ(scalar(*db, "SELECT count(*) FROM remote_devices"), "0");
  EXPECT_EQ(scalar(*db, "SELECT group_concat(env_json || ' ' || headers_json || ' ' || ifnull(url, '-') || ' ' || "
                        "args_json, ' | ') FROM (SELECT * FROM mcp_servers ORDER BY id)"),
            R"({} {"Authorization":""} https://mcp.example/x [] | )"
            R"({"API_KEY":"","MODE":""} {} - ["--token","","ok"] | {} {} - [])");
  EXPECT_EQ(scalar(*db, "SELECT env_json || ' ' || base_url FROM custom_providers"),
            R"({"OPENAI_API_KEY":""} http://local:8080/v1)");

  auto coding = agent::read_agent_coding(scalar(*db, "SELECT coding_json FROM agents WHERE id = 'a'"));
  ASSERT_TRUE(coding);
  EXPECT_EQ(coding->setup_script, "./setup --token ''");
  EXPECT_EQ(coding->scripts.at(0).command, "deploy --api-key ''");
  // Nothing to remove: the stored text stays as it was, not rewritten in the writer's form.
  EXPECT_EQ(scalar(*db, "SELECT coding_json FROM agents WHERE id = 'b'"), R"({ "setupScript" : "make" })");
  EXPECT_EQ(scalar(*db, "SELECT coding_json FROM agents WHERE id = 'c'"), "nonsense");
  EXPECT_EQ(testing::read_file(file).find("whsec"), std::string::npos) << "the old values stay in free pages";
}

}  // namespace
}  // namespace pellakin::xfer
