#include "engine/src/agent_record/assistant_progress.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/text/utf8.hpp"

namespace pellakin::agent {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(ProgressLabels, ToolNamesMapToWhatIsSpoken) {
  struct Case {
    const char* tool;
    std::optional<std::string> label;
  } cases[] = {
      {"Bash", "Running a command"},
      {"Glob", "Searching files"},
      {"NotebookRead", "Reading a file"},
      {"MultiEdit", "Editing a file"},
      {"Agent", "Asking a helper"},
      {"WebSearch", "Searching the web"},
      {"bash", std::nullopt},
      {"TodoWrite", std::nullopt},
      {"mcp__pellakin__computer_click", "Click"},
      {"mcp__pellakin__computer_list_windows", "Checking the screen"},
      {"mcp__pellakin__computer_drag", "computer_drag"},
      {"mcp__pellakin__remember", std::nullopt},
      {"mcp__github__create_issue", "Using github"},
      {"mcp__my-cool_server__x", "Using my cool server"},
      {"mcp__notes", "Using notes"},
      {"mcp____tool", std::nullopt},
      {"mcp__ _-__tool", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(tool_activity_label(c.tool), c.label) << c.tool;
  EXPECT_EQ(computer_tool_label("computer_type"), "Typing");
  EXPECT_EQ(computer_tool_label("x__computer_set_value"), "Typing");
}

TEST(ProgressLabels, SpokenTextIsCleanedAndCut) {
  EXPECT_EQ(clean_spoken_text("  two\tlines\nhere\x01!  "), "two lines here !");
  EXPECT_EQ(clean_spoken_text(" \n\x7f "), std::nullopt);
  std::string long_label(200, 'a');
  auto cut = clean_spoken_text(long_label);
  ASSERT_TRUE(cut);
  EXPECT_EQ(*cut, std::string(159, 'a') + "…");
  EXPECT_EQ(text::char_count(*cut), 160u);
  std::string exact(160, 'b');
  EXPECT_EQ(clean_spoken_text(exact), exact);
}

TEST(ProgressLabels, TwelveWholeSecondsBetweenLabels) {
  auto t0 = Clock::time_point{} + 1000s;
  EXPECT_TRUE(progress_label_due(std::nullopt, t0));
  EXPECT_FALSE(progress_label_due(t0, t0 + 11900ms));
  EXPECT_TRUE(progress_label_due(t0, t0 + 12s));
}

struct Inbox : AssistantInbox {
  std::vector<std::string> got;
  void agent_event(std::string name, Json payload) override { got.push_back(name + " " + json::write(payload)); }
};

struct Speech : SpeechOutput {
  bool is_busy = false;
  std::vector<std::string> said;
  bool busy() override { return is_busy; }
  bool speak(const std::string& text, const std::optional<std::string>& voice, int64_t rate, bool urgent) override {
    said.push_back(text + "|" + voice.value_or("default") + "|" + std::to_string(rate) + (urgent ? "|urgent" : ""));
    return true;
  }
};

// The engine state's side of the hook, with a clock the test moves.
struct Ports : AssistantProgressPorts {
  std::optional<std::string> followed = "a";
  std::shared_ptr<Inbox> channel = std::make_shared<Inbox>();
  ProgressSpeech speech{true, "Ava", 180};
  std::optional<Clock::time_point> last_spoken;
  Speech output;
  Clock::time_point now = Clock::time_point{} + 100s;
  std::optional<std::string> followed_agent() override { return followed; }
  std::shared_ptr<AssistantInbox> inbox() override { return channel; }
  void speak_progress(const std::string& label) override { speak_progress_label(speech, last_spoken, &output, label, now); }
};

TEST(AssistantProgress, FollowedAgentsEventsAreForwardedAndToolStepsSpoken) {
  Ports ports;
  auto event = [&](std::string_view name, const char* payload) {
    follow_assistant_progress(ports, name, *json::parse(payload));
  };
  event("agent://message", R"({"agentId":"a","step":{"kind":"tool","name":"Bash"}})");
  EXPECT_EQ(ports.output.said, (std::vector<std::string>{"Running a command|Ava|180"}));
  ports.now += 5s;
  event("agent://message", R"({"agentId":"a","step":{"kind":"tool","name":"Read"}})");
  ports.now += 7s;
  event("agent://message", R"({"agentId":"a","step":{"kind":"tool","name":"Read"}})");
  EXPECT_EQ(ports.output.said, (std::vector<std::string>{"Running a command|Ava|180", "Reading a file|Ava|180"}));
  ports.now += 20s;
  ports.output.is_busy = true;
  event("agent://message", R"({"agentId":"a","step":{"kind":"tool","name":"Edit"}})");
  event("agent://message", R"({"agentId":"a","step":{"kind":"thinking","name":"Bash"}})");
  ports.output.is_busy = false;
  event("agent://message", R"({"agentId":"a","step":{"kind":"thinking","name":"Bash"}})");
  EXPECT_EQ(ports.output.said.size(), 2u);
  EXPECT_EQ(ports.channel->got.size(), 6u);  // every one forwarded, spoken or not

  ports.channel->got.clear();
  event("agent://message", R"({"agentId":"a","content":"hi"})");
  event("agent://message", R"({"agentId":"a","step":"Bash"})");
  event("computer://cursor", R"({"agentId":"a","action":"move"})");
  event("agent://thread", R"({"agentId":"a"})");
  event("agent://task", R"({"agentId":"b","status":"running"})");
  event("agent://task", R"({"agentId":7})");
  EXPECT_TRUE(ports.channel->got.empty());
  event("computer://cursor", R"({"agentId":"a","action":"hide"})");
  event("agent://task", R"({"agentId":"a","status":"done"})");
  event("assistant://thinking", R"({"agentId":"a"})");
  EXPECT_EQ(ports.channel->got.size(), 3u);
  EXPECT_EQ(ports.channel->got[0], R"(computer://cursor {"agentId":"a","action":"hide"})");
}

TEST(AssistantProgress, SilentWithoutAFollowedAgentOrARunningAssistant) {
  Ports ports;
  Json step = *json::parse(R"({"agentId":"a","step":{"kind":"tool","name":"Bash"}})");
  ports.followed.reset();
  follow_assistant_progress(ports, "agent://message", step);
  ports.followed = "a";
  ports.channel.reset();
  follow_assistant_progress(ports, "agent://message", step);
  EXPECT_TRUE(ports.output.said.empty());

  // Progress speech off: forwarded, never spoken.
  Ports quiet;
  quiet.speech.on = false;
  follow_assistant_progress(quiet, "agent://message", step);
  EXPECT_TRUE(quiet.output.said.empty());
  EXPECT_EQ(quiet.channel->got.size(), 1u);
  EXPECT_EQ(quiet.last_spoken, std::nullopt);
}

}  // namespace
}  // namespace pellakin::agent
