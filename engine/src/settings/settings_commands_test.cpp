#include "engine/src/settings/settings_commands.hpp"

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "engine/src/dispatch/table.hpp"
#include "engine/testing/test_engine.hpp"

namespace pellakin::dispatch {
namespace {

using pellakin::testing::TestEngine;

// The error text, or a marker when the call unexpectedly succeeded.
template <class T>
std::string error_of(const Result<T>& r) {
  return r ? std::string("<succeeded>") : r.error();
}

Json reply_json(const CommandReply& reply) {
  EXPECT_TRUE(reply) << reply.error();
  return reply ? *json::parse(*reply) : Json();
}

TEST(GetSettings, FreshDatabaseGivesEveryDefaultInTableOrder) {
  TestEngine engine;
  auto reply = engine.call("get_settings", R"({"ignored":[1,2]})");
  Json v = reply_json(reply);
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ::testing::ElementsAre(
                        "browser", "browserPath", "telemetryOff", "notifications", "notifyPreview", "memoryLimit",
                        "keepAwake", "memoryReview", "trace", "cacheTtl", "defaultProvider", "defaultModel",
                        "defaultEffort", "timezone", "muteUntil", "codingWorktreesDir", "codingEditor",
                        "codingKeepWhen", "codingCleanupAfterDays", "voiceEngine", "voiceModel", "voiceLanguage",
                        "voiceEndpointUrl", "voiceEndpointModel", "assistantAgentId", "assistantEnabled",
                        "assistantWake", "assistantHotkey", "assistantStopHotkey", "assistantSpeak",
                        "assistantSpeakTyped", "assistantNotch", "assistantVoice", "assistantSpeakRate",
                        "assistantListenMode", "assistantIdleUnloadS", "assistantLean", "assistantSpeakProgress",
                        "autoNewChat", "assistantEffort", "assistantAck", "assistantFollowS", "goalVerifierModel",
                        "goalDefaultCostUsd", "goalDefaultMaxTurns", "goalDefaultWallMinutes", "goalOnMessage",
                        "autoContinue", "autoContinueMax"));
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->starts_with(
      R"({"browser":"none","browserPath":null,"telemetryOff":false,"notifications":"all","notifyPreview":true,"memoryLimit":256,)"));
  EXPECT_TRUE(reply->ends_with(R"("autoContinue":true,"autoContinueMax":3})")) << *reply;
  EXPECT_EQ(v["assistantWake"], Json::array({"jarvis"}));
  EXPECT_EQ(v["goalVerifierModel"], "claude-haiku-5-5");
}

TEST(SetSettings, OnlyBrowserKeepsTheRestAndClearsTheBrowserPath) {
  TestEngine engine;
  ASSERT_TRUE(engine.call("set_settings", R"({"browser":"vorn","memoryLimit":512,"timezone":"  Europe/Paris ",
                                              "assistantHotkey":"alt+shift+k","goalDefaultCostUsd":5})"));
  engine.exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('browserPath', '/opt/vorn')");
  auto reply = engine.call("set_settings", R"({"browser":"none"})");
  Json v = reply_json(reply);
  EXPECT_EQ(v["browser"], "none");
  EXPECT_EQ(v["browserPath"], nullptr);
  EXPECT_EQ(v["memoryLimit"], 512);
  EXPECT_EQ(v["timezone"], "Europe/Paris");
  EXPECT_EQ(v["assistantHotkey"], "Alt+Shift+K");
  EXPECT_EQ(engine.setting("browserPath"), "");
  EXPECT_EQ(engine.setting("goalDefaultCostUsd"), "5");
  // What set_settings answers is what get_settings reads back.
  EXPECT_EQ(engine.call("get_settings").value(), reply.value());
}

TEST(SetSettings, ArgumentErrorsComeFirstAndChangeNothing) {
  TestEngine engine;
  auto before = engine.settings_rows();
  EXPECT_EQ(error_of(engine.call("set_settings", R"({"memoryLimit":64})")),
            "invalid args `browser` for command `set_settings`: command set_settings missing required key browser");
  EXPECT_EQ(error_of(engine.call("set_settings", R"({"browser":"none","memoryLimit":12.0})")),
            "invalid args `memoryLimit` for command `set_settings`: invalid type: floating point `12.0`, expected i64");
  EXPECT_EQ(error_of(engine.call("set_settings", R"({"browser":"none","assistantWake":["ok", 3]})")),
            "invalid args `assistantWake` for command `set_settings`: invalid type: integer `3`, expected a string");
  EXPECT_EQ(error_of(engine.call("set_settings", R"({"browser":"none","goalDefaultCostUsd":"5"})")),
            "invalid args `goalDefaultCostUsd` for command `set_settings`: invalid type: string \"5\", expected f64");
  // A snake_case key is not the argument: browser is still the only given value.
  EXPECT_EQ(engine.call("set_settings", R"({"browser":"none","memory_limit":"x"})").value().substr(0, 18),
            R"({"browser":"none",)");
  auto after = engine.settings_rows();
  after.erase("browser");
  after.erase("browserPath");
  for (auto& [k, v] : before) {
    if (k == "browser" || k == "browserPath") continue;
    EXPECT_EQ(after[k], v) << k;
  }
}

TEST(SetSettings, ValidationFailuresStoreNothing) {
  TestEngine engine;
  engine.add_agent("a1");
  ASSERT_TRUE(engine.call("set_settings", R"({"browser":"none","assistantAgentId":"a1","timezone":"UTC"})"));
  auto before = engine.settings_rows();
  struct Case {
    const char* args;
    const char* error;
  } cases[] = {
      {R"("browser":"None")", "unknown browser backend"},
      {R"("browser":"none","notifications":"All")", "Unknown notification level: All"},
      {R"("browser":"none","memoryLimit":100)", "Invalid memory limit: 100"},
      {R"("browser":"none","memoryReview":15)", "Invalid memory review: 15"},
      {R"("browser":"none","cacheTtl":"1H")", "Unknown cache TTL: 1H"},
      {R"("browser":"none","defaultProvider":"nobody")", "Unknown provider"},
      {R"("browser":"none","defaultEffort":"extreme")", "Invalid effort"},
      {R"("browser":"none","timezone":"Europe/../etc")", "Invalid time zone"},
      {R"("browser":"none","timezone":"/etc/passwd")", "Invalid time zone"},
      {R"("browser":"none","timezone":"Europe/Paris Time")", "Invalid time zone"},
      {R"("browser":"none","codingWorktreesDir":"worktrees")", "Worktrees folder must be an absolute path"},
      {R"("browser":"none","codingEditor":"vim")", "Unknown editor"},
      {R"("browser":"none","codingKeepWhen":" any")", "Invalid cleanup rule"},
      {R"("browser":"none","codingKeepWhen":"")", "Invalid cleanup rule"},
      {R"("browser":"none","codingCleanupAfterDays":3651)", "Invalid cleanup days"},
      {R"("browser":"none","codingCleanupAfterDays":-1)", "Invalid cleanup days"},
      {R"("browser":"none","voiceEngine":"Whisper")", "Unknown voice engine"},
      {R"("browser":"none","voiceModel":"huge")", "Unknown voice model"},
      {R"("browser":"none","voiceLanguage":" en")", "Invalid voice language"},
      {R"("browser":"none","voiceEndpointUrl":"http://example.org")",
       "Voice endpoint must use https (http only on localhost)"},
      {R"("browser":"none","assistantAgentId":"nobody")", "agent not found"},
      {R"("browser":"none","assistantWake":["hi"])", "Wake names must be 3 to 20 letters"},
      {R"("browser":"none","assistantHotkey":"space")",
       "A hotkey needs a modifier (Alt, Ctrl, Shift, Command) or an F key"},
      {R"("browser":"none","assistantStopHotkey":"ctrl+")", "Unknown hotkey"},
      {R"("browser":"none","assistantSpeakRate":100)", "Speech rate must be 120 to 300"},
      {R"("browser":"none","assistantListenMode":"always")", "Unknown listen mode"},
      {R"("browser":"none","assistantIdleUnloadS":30)", "Idle time must be 0 or 60 to 86400 seconds"},
      {R"("browser":"none","assistantEffort":"max")", "Voice effort must be low, medium or high"},
      {R"("browser":"none","assistantAck":"beep")", "Unknown ack mode"},
      {R"("browser":"none","assistantFollowS":2)", "Follow-up window must be 3 to 60 seconds"},
      {R"("browser":"none","goalVerifierModel":"  ")", "goalVerifierModel must not be blank"},
      {R"("browser":"none","goalDefaultCostUsd":0.25)", "Goal spend limit must be 0.5 to 500"},
      {R"("browser":"none","goalDefaultMaxTurns":0)", "Goal turns must be 1 to 500"},
      {R"("browser":"none","goalDefaultWallMinutes":4)", "Goal time must be 5 to 2880 minutes"},
      {R"("browser":"none","goalOnMessage":"stop")", "goalOnMessage must be pause or yield"},
      {R"("browser":"none","autoContinueMax":11)", "autoContinueMax must be 1 to 10"},
      // Only the first failure in the order of the checks is reported.
      {R"("browser":"none","autoContinueMax":0,"memoryLimit":1,"notifications":"x")", "Unknown notification level: x"},
      {R"("browser":"none","goalOnMessage":"x","assistantAck":"x")", "Unknown ack mode"},
      // Checked on the merged values: the stored stop hotkey is Ctrl+Alt+Escape.
      {R"("browser":"none","assistantHotkey":"ctrl+alt+escape")",
       "The stop hotkey must differ from the push-to-talk hotkey"},
      {R"("browser":"none","assistantHotkey":"f5","assistantStopHotkey":"F5","memoryLimit":64,"trace":true)",
       "The stop hotkey must differ from the push-to-talk hotkey"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(engine.call("set_settings", std::string("{") + c.args + "}")), c.error) << c.args;
    EXPECT_EQ(engine.settings_rows(), before) << c.args;
  }
}

TEST(SetSettings, AcceptedValuesAreNormalizedAndAbsentOnesStoredByKey) {
  TestEngine engine;
  engine.add_agent("a1");
  engine.exec(
      "INSERT INTO custom_providers (id, label, kind, base_url, created_at) VALUES ('local', 'Local', 'endpoint', "
      "'http://127.0.0.1:11434', 1)");
  Json v = reply_json(engine.call("set_settings", R"({"browser":"none","defaultProvider":" codex ","defaultModel":"m1",
      "defaultEffort":" high ","timezone":"America/New_York","muteUntil":1700000000000,"codingEditor":" zed ",
      "codingKeepWhen":"tracked","codingCleanupAfterDays":30,"voiceEndpointUrl":"HTTPS://api.example.org",
      "assistantAgentId":" a1 ","assistantWake":["Hey  Pal","hey pal","Nova"],"assistantListenMode":" Wake ",
      "assistantAck":" Chime ","memoryReview":10,"goalDefaultCostUsd":2.5,"autoContinue":false})"));
  EXPECT_EQ(v["defaultProvider"], "codex");
  EXPECT_EQ(v["defaultEffort"], "high");
  EXPECT_EQ(v["muteUntil"], 1700000000000);
  EXPECT_EQ(v["codingEditor"], "zed");
  EXPECT_EQ(v["codingCleanupAfterDays"], 30);
  EXPECT_EQ(v["voiceEndpointUrl"], "https://api.example.org");
  EXPECT_EQ(v["assistantAgentId"], "a1");
  EXPECT_EQ(v["assistantWake"], Json::array({"hey pal", "nova"}));
  EXPECT_EQ(v["assistantListenMode"], "wake");
  EXPECT_EQ(v["assistantAck"], "chime");
  EXPECT_EQ(v["memoryReview"], 10);
  EXPECT_EQ(v["goalDefaultCostUsd"], 2.5);
  EXPECT_EQ(engine.setting("assistant.wake"), R"(["hey pal","nova"])");
  EXPECT_EQ(engine.setting("autoContinue"), "false");
  EXPECT_EQ(reply_json(engine.call("set_settings", R"({"browser":"none","defaultProvider":"local"})"))["defaultProvider"],
            "local");

  // Clearing: some keys keep an empty text, the others lose their row.
  v = reply_json(engine.call("set_settings", R"({"browser":"none","defaultProvider":" ","defaultModel":"",
      "defaultEffort":"","timezone":" ","muteUntil":0,"codingEditor":"","codingCleanupAfterDays":0,
      "voiceEndpointUrl":" ","assistantAgentId":"","assistantVoice":"  "})"));
  for (const char* key : {"defaultProvider", "defaultModel", "defaultEffort", "timezone", "muteUntil", "codingEditor",
                          "codingCleanupAfterDays", "voiceEndpointUrl", "assistantAgentId", "assistantVoice"})
    EXPECT_EQ(v[key], nullptr) << key;
  for (const char* key : {"browserPath", "defaultProvider", "defaultModel", "defaultEffort", "timezone", "muteUntil"})
    EXPECT_EQ(engine.setting(key), "") << key;
  for (const char* key : {"coding.editor", "coding.cleanupAfterDays", "voice.endpointUrl", "assistant.agentId",
                          "assistant.voice", "coding.worktreesDir"})
    EXPECT_EQ(engine.setting(key), std::nullopt) << key;
  EXPECT_EQ(v["codingKeepWhen"], "tracked");
}

TEST(SetSettings, ClearingTheAssistantAgentSwitchesTheAssistantOff) {
  TestEngine engine;
  engine.add_agent("a1");
  ASSERT_TRUE(engine.call("set_settings", R"({"browser":"none","assistantAgentId":"a1"})"));
  engine.exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('assistant.enabled', 'true')");
  EXPECT_EQ(reply_json(engine.call("get_settings"))["assistantEnabled"], true);
  // A call that leaves the agent alone keeps the assistant on.
  EXPECT_EQ(reply_json(engine.call("set_settings", R"({"browser":"none"})"))["assistantEnabled"], true);
  Json v = reply_json(engine.call("set_settings", R"({"browser":"none","assistantAgentId":""})"));
  EXPECT_EQ(v["assistantEnabled"], false);
  EXPECT_EQ(engine.setting("assistant.enabled"), "false");
}

TEST(SetSettings, FollowUpsOfTheSave) {
  TestEngine engine;
  engine.exec("INSERT INTO provider_models (provider, models_json, fetched_at) VALUES ('claude', '[]', 1), ('codex', '[]', 1)");
  ASSERT_TRUE(engine.call("set_settings", R"({"browser":"none","trace":true})"));
  EXPECT_TRUE(engine.core()->trace_enabled.load());
  auto count = [&] {
    return engine.core()->with_db([](sqlite::Database& db) {
      return db.query_value<int64_t>("SELECT COUNT(*) FROM provider_models").value().value();
    });
  };
  EXPECT_EQ(count(), 2);  // telemetryOff unchanged: the cached list stays
  ASSERT_TRUE(engine.call("set_settings", R"({"browser":"none","telemetryOff":true})"));
  EXPECT_EQ(count(), 1);
  EXPECT_EQ(engine.core()->with_db([](sqlite::Database& db) {
    return db.query_value<std::string>("SELECT provider FROM provider_models").value().value();
  }),
            "codex");
  ASSERT_TRUE(engine.call("set_settings", R"({"browser":"none","trace":false})"));
  EXPECT_FALSE(engine.core()->trace_enabled.load());
}

TEST(SetSettings, DefaultModelIsRedactedAndNeverAnOption) {
  TestEngine engine;
  Json v = reply_json(engine.call("set_settings", R"({"browser":"none","defaultModel":" opus sk-abcdEFGH1234_x"})"));
  EXPECT_EQ(v["defaultModel"], " opus [REDACTED]");
  EXPECT_EQ(error_of(engine.call("set_settings", R"({"browser":"none","defaultModel":" --dangerously-skip"})")),
            "Model name must not start with \"-\"");
  EXPECT_EQ(engine.call("set_settings", std::string(R"({"browser":"none","defaultModel":")") + std::string(201, 'm') + "\"}")
                .error(),
            "Model name is too long (at most 200 bytes)");
  EXPECT_EQ(engine.setting("defaultModel"), " opus [REDACTED]");
}

TEST(SetSettings, BrowserPathMustBeAnExecutableOnlyTheUserCanChange) {
  TestEngine engine;
  auto good = engine.dir().write("bin/vorn", "#!/bin/sh\n", 0755);
  auto plain = engine.dir().write("bin/notes.txt", "x", 0644);
  auto shared = engine.dir().write("bin/shared-vorn", "#!/bin/sh\n", 0755);
  ::chmod(shared.c_str(), 0775);  // the umask of the test process may drop the group bit
  auto call = [&](const std::string& path) {
    return engine.call("set_settings", Json({{"browser", "vorn"}, {"browserPath", path}}).dump());
  };
  EXPECT_EQ(error_of(call("bin/vorn")), "Browser path must be an absolute path");
  EXPECT_EQ(error_of(call((engine.dir() / "bin/missing").string())), "Browser path must be an executable file");
  EXPECT_EQ(error_of(call(plain.string())), "Browser path must be an executable file");
  EXPECT_EQ(error_of(call((engine.dir() / "bin").string())), "Browser path must be an executable file");
  EXPECT_EQ(error_of(call(shared.string())), "Browser path must not be writable by other users");
  EXPECT_EQ(engine.setting("browser"), std::nullopt);
  Json v = reply_json(call("  " + good.string() + " "));
  EXPECT_EQ(v["browserPath"], good.string());
  EXPECT_EQ(engine.setting("browserPath"), good.string());
}

TEST(SetSettings, WorktreesFolderIsCanonicalOwnedAndNoSystemFolder) {
  TestEngine engine;
  std::filesystem::create_directories(engine.dir() / "real/trees");
  std::filesystem::create_directory_symlink(engine.dir() / "real", engine.dir() / "link");
  auto file = engine.dir().write("real/file", "x");
  auto call = [&](const std::string& path) {
    return engine.call("set_settings", Json({{"browser", "none"}, {"codingWorktreesDir", path}}).dump());
  };
  for (const char* system : {"/", "/usr", "/usr/local/lib", "/etc", "/tmp", "/proc/self"})
    EXPECT_EQ(error_of(call(system)), "Worktrees folder must not be a system folder") << system;
  EXPECT_EQ(error_of(call("/..")), "Worktrees folder must not be a system folder");
  EXPECT_EQ(error_of(call((engine.dir() / "absent").string())), "Worktrees folder not found");
  EXPECT_EQ(error_of(call(file.string())), "Worktrees folder not found");
  Json v = reply_json(call(" " + (engine.dir() / "link/./trees/").string()));
  auto canonical = std::filesystem::canonical(engine.dir() / "real/trees").string();
  EXPECT_EQ(v["codingWorktreesDir"], canonical);
  EXPECT_EQ(engine.setting("coding.worktreesDir"), canonical);
}

// A row's allowed values are what set_settings takes and, for a row read as one of them, what a
// stored text reads as: a value written is read back, and a stored one outside reads as the default.
TEST(SetSettings, ARowsAllowedValuesAreWhatItTakesAndReads) {
  TestEngine engine;
  const db::Settings defaults;
  const Json fresh = db::settings_json(defaults);
  int rows = 0;
  for (const db::SettingField& f : db::setting_fields()) {
    if (f.choices.empty()) continue;
    ++rows;
    const std::string member(f.field.key);
    for (std::string_view value : f.choices) {
      Json args = {{"browser", "none"}};
      args[member] = std::string(value);
      Json v = reply_json(engine.call("set_settings", args.dump()));
      EXPECT_EQ(v[member], std::string(value)) << member;
    }
    Json refused = {{"browser", "none"}};
    refused[member] = "no-such-value";
    EXPECT_NE(error_of(engine.call("set_settings", refused.dump())), "<succeeded>") << member;
    if (!f.choices_read) continue;
    engine.exec(fmt::format("INSERT OR REPLACE INTO settings (key, value) VALUES ('{}', 'no-such-value')", f.stored_key));
    Json v = reply_json(engine.call("get_settings"));
    EXPECT_EQ(v[member], fresh[member]) << member;
  }
  EXPECT_GE(rows, 3);
}

TEST(SetSettings, TheTableRowReadsTheArgumentsInThisOrder) {
  const CommandEntry* row = find_command("set_settings");
  ASSERT_NE(row, nullptr);
  std::vector<std::string_view> names;
  for (const auto& a : row->declared()) names.push_back(a.name);
  EXPECT_EQ(names, settings::kSetSettingsParams);
}

}  // namespace
}  // namespace pellakin::dispatch
