#include "engine/src/provider_admin/provider_list.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "engine/testing/test_engine.hpp"

namespace pellakin::provider_admin {
namespace {

TEST(FirstNonblankLine, Lines) {
  struct Case {
    std::string text;
    std::optional<std::string> line;
  } cases[] = {
      {"\n   \n\t  v1.2.3 (build)\r\nnext\n", "v1.2.3 (build)"},
      {"only", "only"},
      {"", std::nullopt},
      {" \r\n\n\t", std::nullopt},
      {"\xc2\xa0 wide \xc2\xa0\n", "wide"},
  };
  for (const auto& c : cases) EXPECT_EQ(first_nonblank_line(c.text), c.line) << c.text;
}

class ProbeTest : public ::testing::Test {
 protected:
  std::string script(const std::string& name, const std::string& body, int mode = 0755) {
    dir.write(name, "#!/bin/sh\n" + body + "\n", mode);
    return (dir / name).string();
  }
  testing::TempDir dir;
};

TEST_F(ProbeTest, VersionsFromEitherStream) {
  script("out", "printf '\\n   \\n  out 1.0\\r\\n'");
  script("err", "echo 'err 2.0' >&2");
  script("fails", "echo 'fails 3.0'; exit 4");
  script("quiet", "exit 0");
  script("env", "echo \"$CORVESSA_URL|$PATH\"");
  script("plain", "echo no", 0644);
  const std::string path = dir.path().string();
  EXPECT_EQ(probe_tool_version("out", path).version, std::optional<std::string>("out 1.0"));
  EXPECT_EQ(probe_tool_version("err", path).version, std::optional<std::string>("err 2.0"));
  EXPECT_EQ(probe_tool_version("fails", path).version, std::optional<std::string>("fails 3.0"));
  auto quiet = probe_tool_version("quiet", path);
  EXPECT_TRUE(quiet.installed);
  EXPECT_EQ(quiet.version, std::nullopt);
  EXPECT_EQ(quiet.path, std::optional<std::string>((dir / "quiet").string()));
  ::setenv("CORVESSA_URL", "https://service.example", 1);
  EXPECT_EQ(probe_tool_version("env", path).version, std::optional<std::string>("|" + path));
  ::unsetenv("CORVESSA_URL");
  auto plain = probe_tool_version("plain", path);
  EXPECT_FALSE(plain.installed);
  EXPECT_EQ(plain.path, std::nullopt);
  // A path outside the search path is taken as it is.
  EXPECT_TRUE(probe_tool_version((dir / "out").string(), "/nonexistent").installed);
}

TEST_F(ProbeTest, HangingProgramIsKilled) {
  std::string pid_file = (dir / "pid").string();
  script("hang", "echo $$ > " + pid_file + "; exec /bin/sleep 60");
  auto probe = probe_tool_version("hang", dir.path().string());
  EXPECT_TRUE(probe.installed);
  EXPECT_EQ(probe.version, std::nullopt);
  int pid = std::stoi(testing::read_file(dir / "pid"));
  EXPECT_NE(::kill(pid, 0), 0);  // gone: its group was killed and reaped
}

TEST_F(ProbeTest, ListInOrderWithCustomProviders) {
  pellakin::testing::TestEngine engine;
  auto& core = *engine.core();
  core.child_path.with([&](auto& p) { p = dir.path().string(); });
  core.claude_program = script("my-claude", "echo 'claude 9.9'");
  script("gemini", "echo 'gemini 1'");
  script("vibe-acp", "echo 'vibe 2'");
  script("mine", "true");
  engine.exec("INSERT INTO custom_providers (id, label, kind, command, base_url, created_at) VALUES "
              "('local', 'Local', 'endpoint', NULL, 'http://127.0.0.1:1/v1', 1), "
              "('ghost', 'Ghost', 'acp', 'not-here', NULL, 2), ('own', 'Own', 'acp', 'mine', NULL, 3)");
  engine.exec("INSERT INTO provider_models (provider, models_json, fetched_at) VALUES ('local', "
              "'[{\"option\":{\"id\":\"m1\",\"name\":\"M\",\"isDefault\":true,\"hidden\":false,\"efforts\":[]}}]', 1)");
  auto listed = list_providers(core);
  ASSERT_TRUE(listed) << listed.error();
  std::vector<std::string> ids;
  for (const auto& e : *listed) ids.push_back(e["id"].get<std::string>());
  EXPECT_EQ(ids, (std::vector<std::string>{"claude", "codex", "gemini", "cursor", "opencode", "cline", "grok", "vibe",
                                           "copilot", "devin", "kimi", "local", "ghost", "own"}));
  const Json& claude = (*listed)[0];
  EXPECT_EQ(json::write(claude),
            R"({"id":"claude","label":"Claude Code","kind":"claude","builtin":true,"installed":true,"path":")" +
                (dir / "my-claude").string() +
                R"(","version":"claude 9.9","models":["default","opus","sonnet","haiku","fable"],"note":null})");
  EXPECT_FALSE((*listed)[1]["installed"].get<bool>());
  EXPECT_EQ((*listed)[1]["note"], "Install the Codex CLI (npm i -g @openai/codex), then run `codex login`");
  EXPECT_TRUE((*listed)[2]["installed"].get<bool>());
  EXPECT_TRUE((*listed)[2]["note"].is_string());  // gemini's note is always given
  EXPECT_EQ((*listed)[7]["version"], "vibe 2");
  EXPECT_TRUE((*listed)[7]["note"].is_null());
  EXPECT_TRUE((*listed)[3]["note"].is_string());
  EXPECT_EQ(json::write((*listed)[11]), R"({"id":"local","label":"Local","kind":"endpoint","builtin":false,)"
                                         R"("installed":true,"path":null,"version":null,"models":["m1"],"note":null})");
  EXPECT_FALSE((*listed)[12]["installed"].get<bool>());
  EXPECT_EQ((*listed)[12]["note"], "Command not found: not-here");
  EXPECT_EQ((*listed)[13]["path"], (dir / "mine").string());
  EXPECT_TRUE((*listed)[13]["version"].is_null());
}

}  // namespace
}  // namespace pellakin::provider_admin
