#include "engine/src/provider_admin/discovery.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "engine/testing/test_engine.hpp"

namespace pellakin::provider_admin {
namespace {

std::string efforts_of(const providers::Listed& l) {
  std::string out;
  for (const auto& e : l.option.efforts) out += e + ",";
  return out + "|" + l.option.default_effort.value_or("-");
}

TEST(DiscoveryReaders, ClaudeEntries) {
  struct Case {
    std::string entry;
    std::string expected;  // efforts|default, or "skipped"
  } cases[] = {
      {R"({"value":"opus","supportsEffort":false,"supportedEffortLevels":["low"]})", "|-"},
      {R"({"value":"opus","supportsEffort":true,"supportedEffortLevels":["low","turbo","high","low"]})", "low,high,|high"},
      {R"({"value":"opus","supportsEffort":true,"supportedEffortLevels":["low","medium"]})", "low,medium,|low"},
      {R"({"value":"opus","supportsEffort":true,"supportedEffortLevels":[" low"]})", "|-"},
      {R"({"value":"-opus"})", "skipped"},
      {R"({"value":")" + std::string(161, 'a') + R"("})", "skipped"},
      {R"({"displayName":"none"})", "skipped"},
  };
  for (const auto& c : cases) {
    auto l = read_claude_model(*json::parse(c.entry));
    EXPECT_EQ(l ? efforts_of(*l) : "skipped", c.expected) << c.entry;
  }
  auto full = read_claude_model(*json::parse(
      R"({"value":"default","displayName":" Default ","description":"d","resolvedModel":"opus-4"})"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->option.name, "Default");
  EXPECT_TRUE(full->option.is_default);
  EXPECT_EQ(full->resolved, std::optional<std::string>("opus-4"));
  EXPECT_EQ(read_claude_model_list(*json::parse(R"({"models":{}})")).error(), "Could not read the model list");
}

TEST(DiscoveryReaders, CodexEntries) {
  struct Case {
    std::string entry;
    std::string effort;
    std::optional<std::string> fast;
  } cases[] = {
      {R"({"model":"m","supportedReasoningEfforts":[{"reasoningEffort":"low"},{"reasoningEffort":"medium"}],)"
       R"("defaultReasoningEffort":"xhigh"})",
       "low,medium,|low", std::nullopt},
      {R"({"id":"m","supportedReasoningEfforts":[{"reasoningEffort":"low"},{"reasoningEffort":"high"}],)"
       R"("defaultReasoningEffort":"low","serviceTiers":[{"name":"FAST","id":"priority"}]})",
       "low,high,|low", "priority"},
      {R"({"model":"m","serviceTiers":[{"name":"fast"},"Fast"]})", "|-", "Fast"},
      {R"({"model":"m","serviceTiers":["slow"],"additionalSpeedTiers":["turbo","fast"]})", "|-", "fast"},
      {R"({"model":"m","serviceTiers":["priority"]})", "|-", "priority"},
  };
  for (const auto& c : cases) {
    auto l = read_codex_model(*json::parse(c.entry));
    ASSERT_TRUE(l) << c.entry;
    EXPECT_EQ(efforts_of(*l), c.effort) << c.entry;
    EXPECT_EQ(l->option.fast_tier, c.fast) << c.entry;
  }
  std::vector<providers::Listed> list = {*read_codex_model(*json::parse(R"({"model":"a","hidden":true})")),
                                         *read_codex_model(*json::parse(R"({"model":"b","contextWindow":5})"))};
  EXPECT_TRUE(list[0].option.hidden);
  fill_codex_context_windows(list, *json::parse(R"({"models":[{"slug":"a","context_window":0},)"
                                                R"({"slug":"a","context_window":9},{"slug":"b","context_window":7}]})"));
  EXPECT_EQ(list[0].option.context_window, std::nullopt);  // the first match decides
  EXPECT_EQ(list[1].option.context_window, std::optional<uint64_t>(5));
}

class DiscoveryPrograms : public ::testing::Test {
 protected:
  DiscoveryPrograms() {
    engine.core()->child_path.with([&](auto& p) { p = dir.path().string() + ":/usr/bin:/bin"; });
  }
  void program(const std::string& name, const std::string& body) { dir.write(name, "#!/bin/sh\n" + body, 0755); }
  Result<std::vector<providers::Listed>> discover(providers::ProviderSpec spec, const std::string& id = "x") {
    return rt::block_on(discover_models(*engine.core(), id, spec, std::chrono::milliseconds(3000)));
  }
  testing::TempDir dir;
  pellakin::testing::TestEngine engine;
};

TEST_F(DiscoveryPrograms, ClaudeControlResponse) {
  std::string log = (dir / "claude.log").string();
  program("claude",
          "echo \"$$ $PWD $DO_NOT_TRACK\" > " + log + "\nread line\necho \"$line\" >> " + log +
              "\necho '{\"type\":\"system\",\"subtype\":\"init\"}'\necho 'not json'\n"
              "echo '{\"type\":\"control_response\",\"response\":{\"request_id\":\"other\"}}'\n"
              "echo '{\"type\":\"control_response\",\"response\":{\"request_id\":\"models\",\"subtype\":\"success\","
              "\"response\":{\"models\":[{\"value\":\"default\",\"resolvedModel\":\"opus-9\"},{\"value\":\"haiku\"}]}}}'\n"
              "exec sleep 60\n");
  engine.exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('telemetryOff', 'true')");
  auto found = discover(providers::CliProvider{providers::CliKind::claude});
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].resolved, std::optional<std::string>("opus-9"));
  auto lines = testing::read_file(dir / "claude.log");
  int pid = std::stoi(lines);
  EXPECT_NE(lines.find((engine.dir() / "model-probe").string() + " 1\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find(R"({"type":"control_request","request_id":"models","request":{"subtype":"initialize"}})"),
            std::string::npos)
      << lines;
  EXPECT_NE(::kill(pid, 0), 0);  // the program's group was killed when discovery ended
}

TEST_F(DiscoveryPrograms, ClaudeFailures) {
  struct Case {
    std::string answer;
    std::string error;
  } cases[] = {
      {R"({"type":"control_response","response":{"request_id":"models","subtype":"error"}})", "request refused"},
      {R"({"type":"control_response","response":{"request_id":"models","subtype":"error","error":"\n bad news \nmore"}})",
       "bad news"},
      {R"({"type":"control_response","response":{"request_id":"models","subtype":"success","response":{"models":[]}}})",
       "The provider listed no models"},
  };
  for (const auto& c : cases) {
    program("claude", "read line\nprintf '%s\\n' '" + c.answer + "'\n");
    EXPECT_EQ(discover(providers::CliProvider{providers::CliKind::claude}).error(), c.error) << c.answer;
  }
  program("claude", "exit 0\n");
  EXPECT_EQ(discover(providers::CliProvider{providers::CliKind::claude}).error(),
            "The provider closed before listing models");
  program("claude", "read line\nexec sleep 60\n");
  EXPECT_EQ(rt::block_on(discover_models(*engine.core(), "claude", providers::CliProvider{providers::CliKind::claude},
                                         std::chrono::milliseconds(300)))
                .error(),
            "Timed out listing models");
  engine.core()->claude_program = "claude-missing";
  EXPECT_EQ(discover(providers::CliProvider{providers::CliKind::claude}).error(), "claude-missing is not installed");
  EXPECT_TRUE(discover(providers::AcpProvider{"A", "nothing", {}, std::nullopt, {}})->empty());
}

TEST_F(DiscoveryPrograms, CodexPagesStopAtTwenty) {
  std::string log = (dir / "codex.log").string();
  std::string home = (dir / "home").string();
  dir.write("home/models_cache.json", R"({"models":[{"slug":"m2","context_window":1000}]})");
  program("codex", "while read line; do\n  echo \"$line\" >> " + log +
                       "\n  case \"$line\" in\n"
                       "  *'\"method\":\"initialize\"'*) echo '{\"id\":1,\"result\":{\"codexHome\":\"" + home + "\"}}';;\n"
                       "  *'\"method\":\"model/list\"'*) id=$(echo \"$line\" | sed 's/^{\"id\":\\([0-9]*\\).*/\\1/');"
                       " echo \"{\\\"id\\\":$id,\\\"result\\\":{\\\"data\\\":[{\\\"model\\\":\\\"m$id\\\"}],"
                       "\\\"nextCursor\\\":\\\"c$id\\\"}}\";;\n"
                       "  esac\ndone\n");
  auto found = discover(providers::CliProvider{providers::CliKind::codex});
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->size(), 20u);
  EXPECT_EQ(found->front().option.context_window, std::optional<uint64_t>(1000));
  auto lines = testing::read_file(dir / "codex.log");
  EXPECT_NE(lines.find(R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"pellakin")"), std::string::npos);
  EXPECT_NE(lines.find(R"({"method":"initialized"})"), std::string::npos);
  EXPECT_NE(lines.find(R"({"id":3,"method":"model/list","params":{"limit":100,"includeHidden":true,"cursor":"c2"}})"),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find(R"("id":21,)"), std::string::npos);
  EXPECT_EQ(lines.find(R"("id":22,)"), std::string::npos);

  program("codex", "read line\necho '{\"id\":1,\"error\":{\"message\":\"not signed in\"}}'\n");
  EXPECT_EQ(discover(providers::CliProvider{providers::CliKind::codex}).error(), "not signed in");
}

}  // namespace
}  // namespace pellakin::provider_admin
