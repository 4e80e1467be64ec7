#include "engine/src/db/settings_rules.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace pellakin::db {
namespace {

const char* const NEEDS_MODIFIER = "A hotkey needs a modifier (Alt, Ctrl, Shift, Command) or an F key";

// The accepted value, or "error: <message>".
template <class T>
std::string shown(const Result<T>& r) {
  if (!r) return "error: " + r.error();
  if constexpr (std::is_same_v<T, std::optional<std::string>>) return r->value_or("<none>");
  else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    std::string out;
    for (const auto& s : *r) out += (out.empty() ? "" : "|") + s;
    return "[" + out + "]";
  } else if constexpr (std::is_same_v<T, std::string>) return *r;
  else return std::to_string(*r);
}

TEST(SettingsRules, NormalizesHotkeys) {
  const std::pair<const char*, std::string> cases[] = {
      {"  ctrl + OPTION + space ", "Ctrl+Alt+Space"},
      {"cmd+shift+k", "Shift+Command+K"},
      {"super+alt+control+shift+Q", "Ctrl+Alt+Shift+Command+Q"},
      {"Option+option+b", "Alt+B"},
      {"CommandOrControl+ESCAPE", "Command+Escape"},
      {"f12", "F12"},
      {"Shift+F", "Shift+F"},
      {" \t ", ""},
      {"F", std::string("error: ") + NEEDS_MODIFIER},
      {"K", std::string("error: ") + NEEDS_MODIFIER},
      {"F1x", std::string("error: ") + NEEDS_MODIFIER},
      {"Ctrl+Alt", "error: Unknown hotkey"},
      {"Ctrl+A+B", "error: Unknown hotkey"},
      {"Ctrl++", "error: Unknown hotkey"},
      {"+K", "error: Unknown hotkey"},
      {"Ctrl+é", "error: Unknown hotkey"},
      {"Ctrl+Page Up", "error: Unknown hotkey"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(shown(normalize_hotkey(input)), expected) << input;
}

TEST(SettingsRules, NormalizesWakeNames) {
  using L = std::vector<std::string>;
  const std::pair<L, std::string> cases[] = {
      {{"  Hey \t  JARVIS  "}, "[hey jarvis]"},
      {{"Ödön", "o'neil-2", "jarvis"}, "[ödön|o'neil-2|jarvis]"},
      {{"Jarvis", "jarvis", "JARVIS", "friday", "karen", "Friday"}, "[jarvis|friday|karen]"},
      {{}, "[]"},
      {{"jo"}, "error: Wake names must be 3 to 20 letters"},
      {{"hey!"}, "error: Wake names must be 3 to 20 letters"},
      {{"   "}, "error: Wake names must be 3 to 20 letters"},
      {{"abcdefghijklmnopqrst"}, "[abcdefghijklmnopqrst]"},
      {{"abcdefghijklmnopqrstu"}, "error: Wake names must be 3 to 20 letters"},
      {{"one", "two", "three", "four"}, "error: At most 3 wake names"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(shown(normalize_wake_names(input)), expected) << (input.empty() ? "" : input[0]);
  }
}

TEST(SettingsRules, ChecksVoiceEndpoints) {
  const std::string invalid = "error: Invalid voice endpoint URL";
  const std::string https_only = "error: Voice endpoint must use https (http only on localhost)";
  const std::pair<const char*, std::string> cases[] = {
      {" https://user:pw@Speech.EXAMPLE.com:8443/v1/audio// ", "https://speech.example.com:8443/v1/audio"},
      {"HTTP://LOCALHOST:8080/", "http://localhost:8080"},
      {"http://127.0.0.1/transcribe", "http://127.0.0.1/transcribe"},
      {"https://[::1]:9000", "https://[::1]:9000"},
      {"http://[::1]:9000/x", "http://[::1]:9000/x"},
      {"https://a@b@host", "https://host"},
      {"https://host:+443", "https://host:+443"},
      {"   ", "<none>"},
      {"http://example.com/v1", https_only},
      {"http://example.com:99999/v1", invalid},
      {"https://host/v1?key=1", invalid},
      {"https://host/a#frag", invalid},
      {"https://ho st/", invalid},
      {"https://host\\x", invalid},
      {"https://host/\x01", invalid},
      {"ftp://host/", invalid},
      {"host/v1", invalid},
      {"https://[]/", invalid},
      {"https://[::1", invalid},
      {"https://[g::1]/", invalid},
      {"https://host:/", invalid},
      {"https://host:123456/", invalid},
      {"https://:443/", invalid},
      {"https://user@/", invalid},
      {"https://ho_st/", invalid},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(shown(check_voice_endpoint(input)), expected) << input;
}

TEST(SettingsRules, ChecksRangesAtTheirBounds) {
  struct Case {
    Result<int64_t> (*rule)(int64_t);
    std::vector<int64_t> accepted, refused;
    const char* message;
  };
  const Case cases[] = {
      {check_auto_continue_max, {1, 10}, {0, 11, -1}, "autoContinueMax must be 1 to 10"},
      {check_goal_wall_minutes, {5, 2880}, {4, 2881}, "Goal time must be 5 to 2880 minutes"},
      {check_goal_max_turns, {1, 500}, {0, 501}, "Goal turns must be 1 to 500"},
      {check_follow_window, {3, 60}, {2, 61}, "Follow-up window must be 3 to 60 seconds"},
      {check_idle_unload, {0, 60, 86400}, {1, 59, 86401, -60}, "Idle time must be 0 or 60 to 86400 seconds"},
      {check_speech_rate, {120, 300}, {119, 301}, "Speech rate must be 120 to 300"},
  };
  for (const Case& c : cases) {
    for (int64_t v : c.accepted) EXPECT_EQ(c.rule(v), v) << c.message << " " << v;
    for (int64_t v : c.refused) EXPECT_EQ(c.rule(v), fail(c.message)) << v;
  }
  for (double v : {0.5, 500.0, 12.25}) EXPECT_EQ(check_goal_spend_limit(v), v);
  for (double v : {0.49, 500.01, std::numeric_limits<double>::infinity(), std::nan("")}) {
    EXPECT_EQ(check_goal_spend_limit(v), fail("Goal spend limit must be 0.5 to 500")) << v;
  }
}

TEST(SettingsRules, ChecksTheSmallChoices) {
  EXPECT_EQ(shown(normalize_ack_mode("  Chime ")), "chime");
  EXPECT_EQ(shown(normalize_ack_mode("beep")), "error: Unknown ack mode");
  EXPECT_EQ(shown(normalize_voice_effort("HIGH")), "high");
  EXPECT_EQ(shown(normalize_voice_effort("max")), "error: Voice effort must be low, medium or high");
  EXPECT_EQ(parse_listen_mode("both"), ListenMode::both);
  EXPECT_EQ(parse_listen_mode("Wake"), std::nullopt);
  EXPECT_EQ(parse_listen_mode(" hotkey"), std::nullopt);

  EXPECT_EQ(shown(normalize_endpoint_model("  ")), "whisper-1");
  EXPECT_EQ(shown(normalize_endpoint_model(" gpt-4o-transcribe ")), "gpt-4o-transcribe");
  EXPECT_EQ(shown(normalize_endpoint_model(std::string(64, 'm'))), std::string(64, 'm'));
  EXPECT_EQ(shown(normalize_endpoint_model(std::string(65, 'm'))), "error: Invalid voice endpoint model");
  EXPECT_EQ(shown(normalize_endpoint_model("ab\x7f" "c")), "error: Invalid voice endpoint model");

  for (const char* ok : {"auto", "en", "pt-br", "zh-tw", "a-b"}) EXPECT_TRUE(is_voice_language(ok)) << ok;
  for (const char* bad : {"e", "en-", "-en", "EN", "abcdef", "", "Auto", "e1"}) {
    EXPECT_FALSE(is_voice_language(bad)) << bad;
  }

  EXPECT_TRUE(has_ascii_control("a\tb"));
  EXPECT_TRUE(has_ascii_control("a\x7f"));
  EXPECT_FALSE(has_ascii_control("caf\xc3\xa9 \xc2\x85"));  // non-ASCII controls do not count
}

TEST(SettingsRules, FindsVoiceModelsByExactName) {
  auto base = find_voice_model("base");
  ASSERT_TRUE(base);
  EXPECT_EQ((*base)->engine, "whisper-cli");
  EXPECT_EQ(find_voice_model("Base"), fail("Unknown model"));
  EXPECT_FALSE(is_voice_model("large"));
  auto v3 = find_voice_model("parakeet-v3-int8");
  ASSERT_TRUE(v3);
  EXPECT_EQ((*v3)->engine, "parakeet");
  ASSERT_TRUE((*v3)->files_base);
  EXPECT_TRUE((*v3)->files_base->ends_with("/"));
  ASSERT_EQ((*v3)->files.size(), 4u);
  EXPECT_EQ((*v3)->files[0].name, "encoder.int8.onnx");
  EXPECT_EQ((*v3)->files[0].bytes, 652184281);
  EXPECT_EQ(voice_models().size(), 5u);
}

}  // namespace
}  // namespace pellakin::db
