// The assistant's voice setting through the served engine, checked against the voices the
// installed espeak-ng lists.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>

#include "base/json/json.hpp"
#include "engine/testing/claude_serve.hpp"

namespace pellakin {
namespace {

using testing::ClaudeServe;

TEST(AssistantVoice, SetSettingsTakesAnInstalledEspeakVoiceOnly) {
  ClaudeServe serve(R"({"steps": []})");
  ASSERT_TRUE(serve.ready()) << serve.why();
  auto settings = serve.rpc("get_settings", Json::object());
  ASSERT_TRUE(settings);
  (*settings)["assistantVoice"] = "fr-fr";
  ASSERT_TRUE(serve.rpc("set_settings", *settings)) << json::write(serve.rpc_reply("set_settings", *settings));
  EXPECT_EQ(serve.rpc("get_settings", Json::object())->value("assistantVoice", ""), "fr-fr");

  (*settings)["assistantVoice"] = "Alba";
  EXPECT_EQ(serve.rpc_error("set_settings", *settings), "Unknown voice: Alba");
  EXPECT_EQ(serve.rpc("get_settings", Json::object())->value("assistantVoice", ""), "fr-fr");
}

}  // namespace
}  // namespace pellakin
