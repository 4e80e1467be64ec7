// The decision rules of the agent-protocol client: permission outcomes, option choices, prompt
// attachments, usage figures, error texts and process trees.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/testing/temp_dir.hpp"
#include "engine/src/acp/acp_client.hpp"
#include "engine/src/acp/acp_options.hpp"
#include "engine/src/acp/acp_permissions.hpp"
#include "engine/src/acp/acp_turn.hpp"
#include "engine/src/acp/acp_usage.hpp"

namespace pellakin::acp {
namespace {

Json parse(std::string_view text) { return *json::parse(text); }

Json options(std::initializer_list<std::pair<const char*, const char*>> list) {
  Json out = Json::array();
  for (auto [kind, id] : list) {
    Json o = Json::object();
    o["kind"] = kind;
    if (id) o["optionId"] = id;
    out.push_back(o);
  }
  return out;
}

std::string chosen(const Json& outcome) {
  const Json& inner = outcome["outcome"];
  if (inner["outcome"] == "cancelled") return "cancelled";
  return inner["optionId"].get<std::string>();
}

TEST(PermissionOutcome, AccessModeAndOfferedOptionsPickTheAnswer) {
  struct Case {
    const char* access;
    std::optional<std::string> kind;
    Json offered;
    bool cancelled;
    std::string expected;
  };
  const Json both = options({{"allow_once", "a1"}, {"allow_always", "a2"}, {"reject_once", "r1"}, {"reject_always", "r2"}});
  std::vector<Case> cases = {
      {"edit", "execute", options({{"allow_once", "a1"}, {"reject_once", "r1"}}), false, "r1"},
      {"edit", std::nullopt, both, false, "r1"},
      {"edit", "read", both, false, "a1"},
      {"edit", "think", both, false, "a1"},
      {"full", "execute", options({{"allow_always", "a2"}}), false, "a2"},
      {"ask", "execute", both, false, "a1"},
      {"readonly", "read", options({{"allow_once", "a1"}, {"reject_always", "r2"}}), false, "r2"},
      {"full", "read", Json::array(), false, "cancelled"},
      {"readonly", "read", Json::array(), false, "cancelled"},
      // The first allow_once has no id: the later one is not used, allow_always is.
      {"full", "read", options({{"allow_once", nullptr}, {"allow_once", "a1b"}, {"allow_always", "a2"}}), false, "a2"},
      {"full", "read", options({{"allow_once", nullptr}}), false, "cancelled"},
      {"full", "read", both, true, "cancelled"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chosen(build_permission_outcome(c.access, c.kind, c.offered, c.cancelled)), c.expected)
        << c.access << " " << c.kind.value_or("-") << " " << json::write(c.offered);
  }
  EXPECT_EQ(json::write_sorted(build_permission_outcome("full", "read", options({{"allow_once", "x"}}), false)),
            R"({"outcome":{"optionId":"x","outcome":"selected"}})");
  // Any JSON id goes back unchanged.
  Json numeric = Json::array({parse(R"({"kind":"allow_once","optionId":7})")});
  EXPECT_EQ(build_permission_outcome("full", std::nullopt, numeric, false)["outcome"]["optionId"], 7);
}

TEST(SessionOptions, ModesFollowTheAccessMode) {
  struct Case {
    std::vector<std::string> offered;
    std::optional<std::string> current;
    const char* access;
    std::optional<std::string> expected;
  };
  std::vector<Case> cases = {
      {{"default", "plan"}, "default", "readonly", "plan"},
      {{"read-only", "plan"}, std::nullopt, "readonly", "plan"},
      {{"default"}, "default", "readonly", std::nullopt},
      {{"default", "acceptEdits", "bypassPermissions", "plan"}, "bypassPermissions", "ask", "default"},
      {{"default", "plan"}, "default", "ask", std::nullopt},
      {{"default", "plan"}, std::nullopt, "ask", std::nullopt},
      {{"plan", "yolo"}, "plan", "edit", "yolo"},
      {{"plan", "default"}, "default", "edit", std::nullopt},
      {{"plan", "ask"}, "plan", "full", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_mode(c.offered, c.current, c.access), c.expected) << c.access << " " << c.current.value_or("-");
  }
}

TEST(SessionOptions, ModelRequestsUseTheWayTheAgentOffers) {
  Json by_option = parse(R"({"configOptions":[{"id":"m","category":"model","currentValue":"fast",
      "options":[{"value":"fast"},{"group":"big","options":[{"value":"opus-4","name":"opus"}]}]}]})");
  auto send = std::get<OptionSend>(choose_model_request(by_option, "s1", "Opus"));
  EXPECT_EQ(send.method, "session/set_config_option");
  EXPECT_EQ(json::write_sorted(send.params), R"({"configId":"m","sessionId":"s1","value":"opus-4"})");
  EXPECT_TRUE(std::holds_alternative<OptionAlreadySet>(choose_model_request(by_option, "s1", "fast")));
  EXPECT_TRUE(std::holds_alternative<OptionNotOffered>(choose_model_request(by_option, "s1", "haiku")));

  Json by_models = parse(R"({"models":{"currentModelId":"a","availableModels":[
      {"modelId":"a","name":"Alpha"},{"modelId":"b","name":"opus"}]}})");
  send = std::get<OptionSend>(choose_model_request(by_models, "s1", "OPUS"));
  EXPECT_EQ(send.method, "session/set_model");
  EXPECT_EQ(json::write_sorted(send.params), R"({"modelId":"b","sessionId":"s1"})");
  EXPECT_TRUE(std::holds_alternative<OptionAlreadySet>(choose_model_request(by_models, "s1", "a")));
  EXPECT_TRUE(std::holds_alternative<OptionNotSelectable>(choose_model_request(parse("{}"), "s1", "a")));
  EXPECT_TRUE(std::holds_alternative<OptionNotOffered>(choose_model_request(parse(R"({"models":3})"), "s1", "a")));
}

TEST(SessionOptions, CatalogueTakesKnownEffortsAndValidIds) {
  Json answer = parse(R"({"configOptions":[
      {"id":"effort","currentValue":"turbo","options":[{"value":"low"},{"value":"medium"},{"value":"high"},{"value":"turbo"}]}],
      "models":{"currentModelId":"m-2","availableModels":[{"modelId":"m-1"},{"modelId":"m-2","name":"Two","description":"d"},
      {"modelId":"bad id"},{"name":"no id"}]}})");
  auto list = session_model_list(answer);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].option.id, "m-1");
  EXPECT_EQ(list[0].option.name, "m-1");
  EXPECT_FALSE(list[0].option.is_default);
  EXPECT_EQ(list[1].option.name, "Two");
  EXPECT_EQ(list[1].option.description, "d");
  EXPECT_TRUE(list[1].option.is_default);
  EXPECT_EQ(list[1].option.efforts, (std::vector<std::string>{"low", "medium", "high"}));
  EXPECT_EQ(list[1].option.default_effort, "high");
  EXPECT_TRUE(session_model_list(parse(R"({"models":{"availableModels":[{"modelId":"a b"}]}})")).empty());

  auto effort = std::get<OptionSend>(choose_effort_request(answer, "s", "low"));
  EXPECT_EQ(json::write_sorted(effort.params), R"({"configId":"effort","sessionId":"s","value":"low"})");
  EXPECT_TRUE(std::holds_alternative<OptionNotOffered>(choose_effort_request(answer, "s", "LOW")));
}

TEST(PromptAttachments, CapabilitiesAndSizesDecideWhatIsSent) {
  testing::TempDir dir;
  std::string png("\x89PNG\r\n\x1a\n0000", 12);
  dir.write("a b.png", png);
  dir.write("notes.txt", "some notes");
  dir.write("fake.png", "not an image");
  dir.write("bad.txt", std::string("\xff\xfe", 2));
  std::vector<AttachmentFile> files = {
      {(dir / "a b.png").string(), "image/png", "image", 12},
      {(dir / "fake.png").string(), "image/png", "image", 12},
      {(dir / "a b.png").string(), "image/png", "image", image_size_limit + 1},
      {(dir / "notes.txt").string(), "text/plain", "file", 10},
      {(dir / "notes.txt").string(), "text/plain", "file", text_size_limit + 1},
      {(dir / "bad.txt").string(), "text/plain", "file", 2},
      {(dir / "missing.txt").string(), "text/plain", "file", 2},
  };
  auto both = build_attachment_blocks(files, true, true);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0]["type"], "image");
  EXPECT_EQ(both[0]["mimeType"], "image/png");
  EXPECT_EQ(both[0]["data"], "iVBORw0KGgowMDAw");
  EXPECT_EQ(both[1]["resource"]["text"], "some notes");
  EXPECT_EQ(both[1]["resource"]["uri"], "file://" + percent_encode_path((dir / "notes.txt").string()));
  EXPECT_EQ(build_attachment_blocks(files, false, true).size(), 1u);
  EXPECT_EQ(percent_encode_path("/tmp/a b/ü~x.txt"), "/tmp/a%20b/%C3%BC~x.txt");

  Json init = parse(R"({"agentCapabilities":{"promptCapabilities":{"image":true,"embeddedContext":"yes"}}})");
  EXPECT_TRUE(prompt_capability(init, "image"));
  EXPECT_FALSE(prompt_capability(init, "embeddedContext"));
  EXPECT_FALSE(prompt_capability(parse("[]"), "image"));
}

TEST(AgentErrors, MessageDetailAndNestedErrorMakeTheText) {
  struct Case {
    const char* error;
    int64_t code;
    std::string text;
  };
  std::vector<Case> cases = {
      {R"("boom")", -32603, "request failed"},
      {R"({"code":-32000,"message":"Auth required"})", -32000, "Auth required"},
      {R"({"code":1.5,"message":7})", -32603, "request failed"},
      {R"({"code":18446744073709551615,"message":"x"})", -32603, "x"},
      {R"({"code":5,"message":"Bad request","data":{"details":"quota exceeded"}})", 5, "Bad request: quota exceeded"},
      {R"({"code":5,"message":"Bad request: quota","data":{"details":"quota"}})", 5, "Bad request: quota"},
      {R"({"code":5,"message":"x","data":"the x failed"})", 5, "the x failed"},
      {R"({"code":5,"message":"API error 400 {\"error\":{\"message\":\"model not found\"}}"})", 5, "model not found"},
      {R"({"code":5,"message":"API error {not json"})", 5, "API error {not json"},
  };
  for (const auto& c : cases) {
    auto e = agent_error_from(parse(c.error));
    EXPECT_EQ(e.kind, AcpError::Kind::Agent);
    EXPECT_EQ(e.code, c.code) << c.error;
    EXPECT_EQ(e.message, c.text) << c.error;
  }
}

TEST(FailureNotes, EachFailureKindHasItsSentence) {
  EXPECT_EQ(acp_failure_note("Gem", AcpError::agent(-32000, "Not signed in.."), std::nullopt, std::nullopt),
            "Gem sign-in problem: Not signed in.\nSign in with its CLI, then send the message again.");
  EXPECT_EQ(acp_failure_note("Gem", AcpError::agent(-1, "nope"), "ignored", std::nullopt), "Gem: nope");
  EXPECT_EQ(acp_failure_note("Gem", AcpError::refused("it speaks ACP version 2, Pellakin speaks 1"), std::nullopt,
                             std::nullopt),
            "Gem: it speaks ACP version 2, Pellakin speaks 1");
  EXPECT_EQ(acp_failure_note("Gem", AcpError::timed_out("initialize"), "login at http://x", std::nullopt),
            "Gem did not answer initialize in time. It may be waiting for a sign-in in its own CLI.\nlogin at http://x");
  EXPECT_EQ(acp_failure_note("Gem", AcpError::closed(), "panic: out of cheese", 0), "Gem: panic: out of cheese");
  EXPECT_EQ(acp_failure_note("Gem", AcpError::closed(), std::nullopt, 3 << 8), "Gem exited with status 3");
  EXPECT_THAT(acp_failure_note("Gem", AcpError::closed(), std::nullopt, 9), ::testing::HasSubstr("likely out of memory"));
}

TEST(Usage, PromptUsageKeysAndStderrTail) {
  AcpUsageFigures u;
  acp_read_prompt_usage(u, parse(R"({"usage":{"input_tokens":120,"outputTokens":30,"inputTokens":"x",
      "cachedReadTokens":18446744073709551615,"cached_read_tokens":4}})"));
  EXPECT_TRUE(u.usage_seen);
  EXPECT_EQ(u.input_tokens, 120);
  EXPECT_EQ(u.output_tokens, 30);
  EXPECT_EQ(u.cache_read_tokens, 4);
  AcpUsageFigures none;
  acp_read_prompt_usage(none, parse(R"({"stopReason":"end_turn"})"));
  EXPECT_FALSE(none.usage_seen);

  std::string held;
  for (int i = 0; i < 20; ++i) keep_stderr_tail(held, std::string(4096, static_cast<char>('a' + i)));
  EXPECT_GE(held.size(), stderr_tail_kept);
  EXPECT_LE(held.size(), stderr_hold_limit);
  EXPECT_EQ(held.back(), 't');
  EXPECT_EQ(held.substr(held.size() - 4096), std::string(4096, 't'));
}

TEST(ProcessTree, GroupsOfTheProgramsDescendantsOnly) {
  pid_t own = ::getpgrp();
  std::string table = fmt::format(
      "  100     1   100\n  101   100   101\r\n  102   101   555\n  103   102 {}\n  200     1   200\n"
      "  104   100     0\n garbage line\n  105   104   101\n",
      own);
  EXPECT_EQ(process_groups_of_tree(100, table), (std::vector<pid_t>{100, 101, 555}));
  EXPECT_TRUE(process_groups_of_tree(999, table).empty());
}

}  // namespace
}  // namespace pellakin::acp
