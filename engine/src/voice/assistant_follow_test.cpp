#include "engine/src/voice/assistant_follow.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "engine/testing/test_engine.hpp"

namespace pellakin::voice {
namespace {

using pellakin::testing::TestEngine;

struct FakeTask : core::AssistantTask {
  int changes = 0;
  int stops = 0;
  bool settings_changed() override {
    ++changes;
    return true;
  }
  void stop() override { ++stops; }
};

struct FakeRegistrar : core::HotkeyRegistrar {
  std::vector<std::string> log;
  std::function<void(bool)> callback;
  bool refuse = false;
  Status register_hotkey(const std::string& hotkey, std::function<void(bool)> cb) override {
    log.push_back("register " + hotkey);
    if (refuse) return fail("That hotkey is taken");
    callback = std::move(cb);
    return {};
  }
  void unregister() override { log.push_back("unregister"); }
};

// An engine whose assistant start records the tasks it makes and whose events are kept.
struct AssistantEngine : TestEngine {
  std::vector<std::shared_ptr<FakeTask>> started;
  std::vector<std::pair<std::string, Json>> events;
  AssistantEngine() {
    core()->assistant.start = [this](const core::CorePtr&) {
      auto task = std::make_shared<FakeTask>();
      started.push_back(task);
      return task;
    };
    core()->event_sink = [this](std::string_view name, const Json& payload) { events.emplace_back(name, payload); };
    add_agent("a1");
  }
  std::shared_ptr<core::AssistantTask> running() { return core()->assistant.task.snapshot(); }
};

TEST(SyncVoiceAssistant, RunsExactlyWhileAnAgentIsChosenAndEnabled) {
  AssistantEngine engine;
  ASSERT_TRUE(engine.call("set_settings", R"({"browser":"none","assistantAgentId":"a1"})"));
  EXPECT_EQ(engine.running(), nullptr);  // chosen but not enabled
  EXPECT_EQ(engine.core()->assistant.agent.snapshot(), "a1");

  engine.exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('assistant.enabled', 'true')");
  sync_voice_assistant(engine.core());
  ASSERT_EQ(engine.started.size(), 1u);
  EXPECT_EQ(engine.running(), engine.started[0]);

  // Saving unchanged settings tells the running task and starts no second one.
  ASSERT_TRUE(engine.call("set_settings", R"({"browser":"none"})"));
  EXPECT_EQ(engine.started.size(), 1u);
  EXPECT_EQ(engine.started[0]->changes, 1);

  engine.core()->assistant.follow.with([](std::shared_ptr<void>& f) { f = std::make_shared<int>(7); });
  engine.events.clear();
  ASSERT_TRUE(engine.call("set_settings", R"({"browser":"none","assistantAgentId":" "})"));
  EXPECT_EQ(engine.running(), nullptr);
  EXPECT_EQ(engine.started[0]->stops, 1);
  EXPECT_EQ(engine.core()->assistant.follow.snapshot(), nullptr);
  EXPECT_EQ(engine.core()->assistant.agent.snapshot(), std::nullopt);
  ASSERT_EQ(engine.events.size(), 1u);
  EXPECT_EQ(engine.events[0].first, "assistant://state");
  EXPECT_EQ(json::write(engine.events[0].second), R"({"state":"off","detail":null})");
}

TEST(SyncVoiceAssistant, ProgressSpeakingFollowsItsKeyWhileActive) {
  AssistantEngine engine;
  ASSERT_TRUE(engine.call("set_settings", R"({"browser":"none","assistantAgentId":"a1","assistantSpeakProgress":true,
                                              "assistantSpeakRate":240})"));
  EXPECT_FALSE(engine.core()->assistant.progress.snapshot().on);  // not enabled yet
  engine.exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('assistant.enabled', 'true')");
  sync_voice_assistant(engine.core());
  auto p = engine.core()->assistant.progress.snapshot();
  EXPECT_TRUE(p.on);
  EXPECT_EQ(p.rate, 240);
  EXPECT_EQ(p.voice, std::nullopt);
  ASSERT_TRUE(engine.call("set_settings", R"({"browser":"none","assistantSpeakProgress":false})"));
  EXPECT_FALSE(engine.core()->assistant.progress.snapshot().on);
}

TEST(RegisterStopHotkey, RegisteredOnlyWithAComputerUseAgentAndOnlyOnChange) {
  AssistantEngine engine;
  auto registrar = std::make_shared<FakeRegistrar>();
  engine.core()->assistant.registrar.with([&](auto& r) { r = registrar; });
  auto& agents = engine.core()->computer.agents;

  register_stop_hotkey(engine.core());
  EXPECT_TRUE(registrar->log.empty());  // no computer-use agent

  agents.with([](auto& a) { a.insert("a1"); });
  register_stop_hotkey(engine.core());
  // The registrar is always cleared before a registration.
  EXPECT_EQ(registrar->log, std::vector<std::string>({"unregister", "register Ctrl+Alt+Escape"}));
  EXPECT_EQ(engine.core()->assistant.stop_hotkey.snapshot(), "Ctrl+Alt+Escape");

  registrar->log.clear();
  ASSERT_TRUE(engine.call("set_settings", R"({"browser":"none","assistantStopHotkey":"f5"})"));
  EXPECT_EQ(registrar->log, std::vector<std::string>({"unregister", "register F5"}));
  registrar->log.clear();
  ASSERT_TRUE(engine.call("set_settings", R"({"browser":"none","assistantStopHotkey":"F5"})"));
  EXPECT_TRUE(registrar->log.empty());

  agents.with([](auto& a) { a.clear(); });
  register_stop_hotkey(engine.core());
  EXPECT_EQ(registrar->log, std::vector<std::string>({"unregister"}));
  EXPECT_EQ(engine.core()->assistant.stop_hotkey.snapshot(), std::nullopt);

  // A refused registration keeps its text and is tried again next time.
  registrar->log.clear();
  registrar->refuse = true;
  agents.with([](auto& a) { a.insert("a1"); });
  register_stop_hotkey(engine.core());
  EXPECT_EQ(engine.core()->assistant.stop_hotkey_error.snapshot(), "That hotkey is taken");
  EXPECT_EQ(engine.core()->assistant.stop_hotkey.snapshot(), std::nullopt);
  registrar->refuse = false;
  register_stop_hotkey(engine.core());
  EXPECT_EQ(registrar->log, std::vector<std::string>({"unregister", "register F5", "unregister", "register F5"}));
  EXPECT_EQ(engine.core()->assistant.stop_hotkey_error.snapshot(), std::nullopt);
}

TEST(RegisterStopHotkey, PressingItStopsEverythingWithTheReasonHotkey) {
  AssistantEngine engine;
  auto registrar = std::make_shared<FakeRegistrar>();
  engine.core()->assistant.registrar.with([&](auto& r) { r = registrar; });
  engine.core()->computer.agents.with([](auto& a) { a.insert("a1"); });
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> reasons;
  engine.core()->assistant.stop_everything = [&](const core::CorePtr&, std::string_view reason) {
    std::lock_guard lock(m);
    reasons.emplace_back(reason);
    cv.notify_all();
  };
  register_stop_hotkey(engine.core());
  ASSERT_TRUE(registrar->callback);
  registrar->callback(true);
  registrar->callback(false);
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return !reasons.empty(); });
  EXPECT_EQ(reasons, std::vector<std::string>({"hotkey"}));
}

TEST(RegisterStopHotkey, NoRegistrarIsAFailedRegistration) {
  AssistantEngine engine;
  engine.core()->computer.agents.with([](auto& a) { a.insert("a1"); });
  register_stop_hotkey(engine.core());
  EXPECT_EQ(engine.core()->assistant.stop_hotkey.snapshot(), std::nullopt);
  EXPECT_EQ(engine.core()->assistant.stop_hotkey_error.snapshot(), "Hotkeys are not available on this system");
}

}  // namespace
}  // namespace pellakin::voice
