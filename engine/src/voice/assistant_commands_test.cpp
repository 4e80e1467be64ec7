// The assistant commands on a real engine state: the enabling checks in their order, the
// speak-test gate and the status reply.
#include "engine/src/voice/assistant_commands.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "engine/src/voice/assistant_loop.hpp"
#include "engine/src/voice/assistant_handles.hpp"
#include "engine/testing/test_engine.hpp"

namespace pellakin::voice {
namespace {

// An engine state with the assistant's handles and start, as the engine opens them.
struct AssistantCommandsEngine : pellakin::testing::TestEngine {
  AssistantCommandsEngine() {
    init_assistant_handles(*core());
    core()->assistant.start = start_assistant_task;
  }
  ~AssistantCommandsEngine() override {
    if (auto task = core()->assistant.task.snapshot()) task->stop();
  }
};

TEST(AssistantCommands, EnablingChecksTheAgentTheVoiceEngineAndTheWakeNamesInOrder) {
  AssistantCommandsEngine engine;
  engine.add_agent("a1");
  EXPECT_EQ(engine.call("assistant_set_enabled", R"({"enabled":true})").error(), "Pick an assistant agent first");
  auto saved = engine.call("set_settings", R"({"browser":"none","assistantAgentId":"a1","voiceEngine":"off"})");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(engine.call("assistant_set_enabled", R"({"enabled":true})").error(), "Voice is not ready: Voice is off");
  saved = engine.call("set_settings", R"({"browser":"none","voiceEngine":"endpoint",)"
                                      R"("voiceEndpointUrl":"https://speech.example.com/v1",)"
                                      R"("assistantListenMode":"wake","assistantWake":[]})");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(engine.call("assistant_set_enabled", R"({"enabled":true})").error(), "Add a wake name first");
  EXPECT_EQ(engine.setting("assistant.enabled").value_or("unset"), "unset");  // refusals write nothing
  EXPECT_EQ(engine.core()->assistant.task.snapshot(), nullptr);

  // Switching off needs none of it.
  ASSERT_TRUE(engine.call("set_settings", R"({"browser":"none","assistantAgentId":" "})"));
  auto off = engine.call("assistant_set_enabled", R"({"enabled":false})");
  ASSERT_TRUE(off) << off.error();
  EXPECT_EQ(json::parse(*off)->value("enabled", true), false);
  EXPECT_EQ(engine.call("assistant_set_enabled", R"({"enabled":"yes"})").error().find("invalid args"), 0u);
}

TEST(AssistantCommands, EnabledInHotkeyModeTheLoopRunsAndReportsItsPlaceholders) {
  AssistantCommandsEngine engine;
  engine.add_agent("a1");
  ASSERT_TRUE(engine.call("set_settings", R"({"browser":"none","assistantAgentId":"a1","voiceEngine":"endpoint",)"
                                          R"("voiceEndpointUrl":"https://speech.example.com/v1"})"));
  auto on = engine.call("assistant_set_enabled", R"({"enabled":true})");
  ASSERT_TRUE(on) << on.error();
  EXPECT_EQ(engine.setting("assistant.enabled"), "true");
  ASSERT_NE(engine.core()->assistant.task.snapshot(), nullptr);

  // The listener's placeholder microphone fails at once: the loop shows the error.
  Json status;
  for (int i = 0; i < 3000; ++i) {
    status = *json::parse(*assistant_status_reply(*engine.core()));
    if (status["state"] == "error") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(status["state"], "error") << json::write(status);
  EXPECT_EQ(status["detail"], "No microphone: this is a server-only build");
  EXPECT_EQ(status["lastError"], "The hotkey service is not available");
  EXPECT_EQ(status["engineReady"], true);
  EXPECT_EQ(status["hotkeyRegistered"], false);
  EXPECT_EQ(status["wakeEngine"], nullptr);  // hotkey mode

  auto off = engine.call("assistant_set_enabled", R"({"enabled":false})");
  ASSERT_TRUE(off) << off.error();
  EXPECT_EQ(json::parse(*off)->value("state", ""), "off");
  EXPECT_EQ(engine.core()->assistant.task.snapshot(), nullptr);
  auto states = engine.events("assistant://state");
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back()["state"], "off");
}

TEST(AssistantCommands, TheSpeakTestTakes300CharactersAndWaitsBetweenTests) {
  AssistantCommandsEngine engine;
  EXPECT_EQ(engine.call("assistant_speak_test", R"({"text":"   "})").error(), "text must not be empty");
  const std::string long_text(301, 'a');
  EXPECT_EQ(engine.call("assistant_speak_test", Json{{"text", long_text}}.dump()).error(), "Text is too long");
  const std::string fits = "  " + std::string(300, 'a') + "  ";
  auto first = engine.call("assistant_speak_test", Json{{"text", fits}}.dump());
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, "{}");
  // A test stored as just now (or in the future) holds the next one back.
  engine.core()->assistant.speak_test_at.with(
      [](auto& at) { at = std::chrono::steady_clock::now() + std::chrono::hours(1); });
  EXPECT_EQ(engine.call("assistant_speak_test", R"({"text":"hello"})").error(), "Wait a moment before testing again");
  engine.core()->assistant.speak_test_at.with(
      [](auto& at) { at = std::chrono::steady_clock::now() - std::chrono::seconds(2); });
  EXPECT_TRUE(engine.call("assistant_speak_test", R"({"text":"hello"})"));

  EXPECT_EQ(*engine.call("notch_metrics"), R"({"hasNotch":false,"notchWidth":0,"notchHeight":0,"menuBarHeight":24})");
  EXPECT_EQ(*engine.call("assistant_stop"), "{}");
}

}  // namespace
}  // namespace pellakin::voice
