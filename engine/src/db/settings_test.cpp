#include "engine/src/db/settings.hpp"

#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

#include <string>

#include "base/testing/temp_dir.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/core/load_settings.hpp"
#include "engine/src/db/open.hpp"
#include "engine/testing/db_fixture.hpp"
#include "engine/testing/engine_db_test.hpp"

namespace pellakin::db {
namespace {

using pellakin::testing::scalar;

class SettingsTest : public testing::EngineDbTest {
 protected:
  void SetUp() override {
    EngineDbTest::SetUp();
    ASSERT_TRUE(db.exec("INSERT INTO agents (id, name, provider, workspace, full_access, status, created_at) "
                        "VALUES ('a1', 'A', 'claude', '/w', 0, 'idle', 1)"));
  }

  Settings read() {
    auto s = read_settings(db);
    EXPECT_TRUE(s) << s.error().message;
    return s ? *s : Settings{};
  }

  std::string row(std::string_view key) {
    auto v = read_setting(db, key);
    if (!v) return "<error>";
    return v->value_or("<no row>");
  }
};

TEST_F(SettingsTest, AnEmptyTableGivesEveryDefault) {
  ASSERT_TRUE(db.exec("DELETE FROM settings"));
  Settings s = read();
  EXPECT_EQ(s, Settings{});
  EXPECT_EQ(s.assistant_wake, std::vector<std::string>{"jarvis"});
  EXPECT_EQ(s.goal_default_cost_usd, 5.0);

  const std::string reply = settings_reply_json(s);
  EXPECT_TRUE(reply.starts_with(R"({"browser":"none","browserPath":null,"telemetryOff":false,"notifications":"all",)"
                                R"("notifyPreview":true,"memoryLimit":256,"keepAwake":false,"memoryReview":0,)"))
      << reply;
  EXPECT_TRUE(reply.ends_with(R"("goalVerifierModel":"claude-haiku-5-5","goalDefaultCostUsd":5.0,)"
                              R"("goalDefaultMaxTurns":30,"goalDefaultWallMinutes":240,"goalOnMessage":"pause",)"
                              R"("autoContinue":true,"autoContinueMax":3})"))
      << reply;
  EXPECT_NE(reply.find(R"("assistantWake":["jarvis"],"assistantHotkey":"Alt+Space",)"), std::string::npos);
  EXPECT_EQ(settings_json(s).size(), 49u);
}

// The reply is written member by member; it must stay the settings record's JSON form exactly,
// for defaults and for a record with every optional member set.
TEST_F(SettingsTest, ReplyTextIsTheRecordsJsonForm) {
  Settings full;
  full.browser_path = "/b \"x\"";
  full.default_provider = "codex";
  full.default_model = "m";
  full.default_effort = "high";
  full.timezone = "Europe/Paris";
  full.mute_until = 1700000000000;
  full.coding_worktrees_dir = "/w";
  full.coding_editor = "code";
  full.coding_keep_when = "never";
  full.coding_cleanup_after_days = 7;
  full.voice_endpoint_url = "http://127.0.0.1:1/v1";
  full.assistant_agent_id = "a";
  full.assistant_voice = "v";
  full.assistant_wake = {"one", "two"};
  full.goal_default_cost_usd = 0.125;
  Settings empty_wake;
  empty_wake.assistant_wake.clear();
  Settings not_finite;
  not_finite.goal_default_cost_usd = std::numeric_limits<double>::infinity();
  for (const Settings& s : {Settings{}, full, empty_wake, not_finite})
    EXPECT_EQ(settings_reply_json(s), json::write(settings_json(s)));
}

TEST_F(SettingsTest, StoredTextsReadByTheirRules) {
  struct Case {
    const char* key;
    std::string stored;
    const char* field;  // in the JSON form
    const char* expected;
  };
  const Case cases[] = {
      {"browser", "tavmora", "browser", R"("none")"},
      {"browser", "viravez", "browser", R"("none")"},
      {"browser", "chrome", "browser", R"("chrome")"},
      {"browserPath", " ", "browserPath", R"(" ")"},
      {"browserPath", "", "browserPath", "null"},
      {"telemetryOff", "TRUE", "telemetryOff", "false"},
      {"trace", "true", "trace", "true"},
      {"assistant.speak", "false", "assistantSpeak", "false"},
      {"autoContinue", "", "autoContinue", "false"},
      {"notifyPreview", "False", "notifyPreview", "true"},
      {"notifyPreview", "0", "notifyPreview", "true"},
      {"notifyPreview", "false", "notifyPreview", "false"},
      {"memoryLimit", " 64", "memoryLimit", "256"},
      {"memoryLimit", "+64", "memoryLimit", "64"},
      {"memoryLimit", "1000", "memoryLimit", "1000"},
      {"memoryLimit", "abc", "memoryLimit", "256"},
      {"memoryLimit", "9223372036854775808", "memoryLimit", "256"},
      {"memoryLimit", "-9223372036854775808", "memoryLimit", "-9223372036854775808"},
      {"memory_review", "40", "memoryReview", "40"},
      {"cacheTtl", "1H", "cacheTtl", R"("auto")"},
      {"cacheTtl", "inherit", "cacheTtl", R"("inherit")"},
      {"muteUntil", "0", "muteUntil", "null"},
      {"muteUntil", "-5", "muteUntil", "null"},
      {"muteUntil", "1", "muteUntil", "1"},
      {"coding.cleanupAfterDays", " 30 ", "codingCleanupAfterDays", "30"},
      {"coding.cleanupAfterDays", "0", "codingCleanupAfterDays", "null"},
      {"coding.cleanupAfterDays", "3651", "codingCleanupAfterDays", "null"},
      {"coding.cleanupAfterDays", "3650", "codingCleanupAfterDays", "3650"},
      {"coding.editor", " ", "codingEditor", "null"},
      {"coding.worktreesDir", " /w ", "codingWorktreesDir", R"(" /w ")"},
      {"goalVerifierModel", "  ", "goalVerifierModel", R"("claude-haiku-5-5")"},
      {"goalVerifierModel", " m ", "goalVerifierModel", R"(" m ")"},
      {"voice.engine", "Parakeet", "voiceEngine", R"("whisper-cli")"},
      {"voice.engine", "endpoint", "voiceEngine", R"("endpoint")"},
      {"voice.model", "large", "voiceModel", R"("base")"},
      {"voice.model", "parakeet-v2-int8", "voiceModel", R"("parakeet-v2-int8")"},
      {"voice.language", "EN", "voiceLanguage", R"("auto")"},
      {"voice.language", "pt-br", "voiceLanguage", R"("pt-br")"},
      {"voice.endpointUrl", "HTTPS://Host/x/", "voiceEndpointUrl", R"("https://host/x")"},
      {"voice.endpointUrl", "http://remote.example/x", "voiceEndpointUrl", "null"},
      {"voice.endpointModel", "  ", "voiceEndpointModel", R"("whisper-1")"},
      {"voice.endpointModel", std::string(65, 'm'), "voiceEndpointModel", R"("whisper-1")"},
      {"voice.endpointModel", " tiny-stt ", "voiceEndpointModel", R"("tiny-stt")"},
      {"assistant.agentId", "a1", "assistantAgentId", R"("a1")"},
      {"assistant.agentId", "gone", "assistantAgentId", "null"},
      {"assistant.wake", "[]", "assistantWake", "[]"},
      {"assistant.wake", "nope", "assistantWake", R"(["jarvis"])"},
      {"assistant.wake", "[1]", "assistantWake", R"(["jarvis"])"},
      {"assistant.wake", R"(["Friday", "friday"] x)", "assistantWake", R"(["jarvis"])"},
      {"assistant.wake", R"( ["Friday", "FRIDAY",  "hey  you"] )", "assistantWake", R"(["friday","hey you"])"},
      {"assistant.wake", R"(["x"])", "assistantWake", R"(["jarvis"])"},
      {"assistant.hotkey", "cmd+shift+k", "assistantHotkey", R"("Shift+Command+K")"},
      {"assistant.hotkey", "  ", "assistantHotkey", R"("")"},
      {"assistant.hotkey", "k", "assistantHotkey", R"("Alt+Space")"},
      {"assistant.stopHotkey", "ctrl+f", "assistantStopHotkey", R"("Ctrl+F")"},
      {"assistant.voice", "", "assistantVoice", "null"},
      {"assistant.speakRate", "119", "assistantSpeakRate", "190"},
      {"assistant.speakRate", "300", "assistantSpeakRate", "300"},
      {"assistant.listenMode", "Wake", "assistantListenMode", R"("hotkey")"},
      {"assistant.listenMode", "both", "assistantListenMode", R"("both")"},
      {"assistant.idleUnloadS", "0", "assistantIdleUnloadS", "0"},
      {"assistant.idleUnloadS", "59", "assistantIdleUnloadS", "900"},
      {"assistant.effort", " Medium ", "assistantEffort", R"("medium")"},
      {"assistant.effort", "max", "assistantEffort", R"("low")"},
      {"assistant.ack", "OFF", "assistantAck", R"("off")"},
      {"assistant.followS", "61", "assistantFollowS", "10"},
      {"goalDefaultCostUsd", "0.25", "goalDefaultCostUsd", "5.0"},
      {"goalDefaultCostUsd", "NaN", "goalDefaultCostUsd", "5.0"},
      {"goalDefaultCostUsd", "-inf", "goalDefaultCostUsd", "5.0"},
      {"goalDefaultCostUsd", "1e999", "goalDefaultCostUsd", "5.0"},
      {"goalDefaultCostUsd", " 3", "goalDefaultCostUsd", "5.0"},
      {"goalDefaultCostUsd", "1e2", "goalDefaultCostUsd", "100.0"},
      {"goalDefaultCostUsd", "+2.5", "goalDefaultCostUsd", "2.5"},
      {"goalDefaultCostUsd", "7.", "goalDefaultCostUsd", "7.0"},
      {"goalDefaultCostUsd", "0x10", "goalDefaultCostUsd", "5.0"},
      {"goalDefaultMaxTurns", "0", "goalDefaultMaxTurns", "30"},
      {"goalDefaultWallMinutes", "2880", "goalDefaultWallMinutes", "2880"},
      {"goalOnMessage", "Yield", "goalOnMessage", R"("pause")"},
      {"goalOnMessage", "yield", "goalOnMessage", R"("yield")"},
      {"autoContinueMax", "11", "autoContinueMax", "3"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(db.exec("DELETE FROM settings"));
    ASSERT_TRUE(put_setting(db, c.key, c.stored));
    EXPECT_EQ(json::write(settings_json(read())[c.field]), c.expected) << c.key << " = '" << c.stored << "'";
  }
}

TEST_F(SettingsTest, SavingWritesEveryFieldInItsStoredForm) {
  // Rows that read as defaults or absent values are replaced or removed by the next save.
  ASSERT_TRUE(db.exec("INSERT INTO settings (key, value) VALUES ('browser', 'viravez'), ('muteUntil', '0'), "
                      "('coding.cleanupAfterDays', '0'), ('assistant.agentId', 'gone'), "
                      "('assistant.enabled', 'true'), ('plan_windows', '[1]')"));
  Settings s = read();
  EXPECT_TRUE(s.assistant_enabled);
  s.default_model = std::nullopt;
  s.assistant_voice = std::nullopt;
  ASSERT_TRUE(save_settings(db, s));
  EXPECT_EQ(row("browser"), "none");
  EXPECT_EQ(row("muteUntil"), "");
  EXPECT_EQ(row("defaultModel"), "");
  EXPECT_EQ(row("coding.cleanupAfterDays"), "<no row>");
  EXPECT_EQ(row("assistant.agentId"), "<no row>");
  EXPECT_EQ(row("assistant.voice"), "<no row>");
  EXPECT_EQ(row("goalDefaultCostUsd"), "5");
  EXPECT_EQ(row("assistant.wake"), R"(["jarvis"])");
  EXPECT_EQ(row("notifyPreview"), "true");
  EXPECT_EQ(row("memory_review"), "0");
  EXPECT_EQ(row("plan_windows"), "[1]");  // not a field of the record

  s.browser = "vorn";
  s.browser_path = "/opt/vorn";
  s.telemetry_off = true;
  s.memory_limit = 512;
  s.mute_until = 1700000000000;
  s.coding_worktrees_dir = "/wt";
  s.coding_cleanup_after_days = 14;
  s.voice_endpoint_url = "https://stt.example/v1";
  s.assistant_agent_id = "a1";
  s.assistant_enabled = false;
  s.assistant_wake = {"hey you", "o'neil"};
  s.assistant_voice = "Samantha";
  s.assistant_speak = false;
  s.goal_default_cost_usd = 2.5;
  s.auto_continue_max = 7;
  ASSERT_TRUE(save_settings(db, s));
  EXPECT_EQ(row("browserPath"), "/opt/vorn");
  EXPECT_EQ(row("telemetryOff"), "true");
  EXPECT_EQ(row("muteUntil"), "1700000000000");
  EXPECT_EQ(row("coding.cleanupAfterDays"), "14");
  EXPECT_EQ(row("assistant.wake"), R"(["hey you","o'neil"])");
  EXPECT_EQ(row("assistant.speak"), "false");
  EXPECT_EQ(row("goalDefaultCostUsd"), "2.5");
  EXPECT_EQ(row("assistant.enabled"), "true");  // only the assistant's own switch writes it

  Settings back = read();
  back.assistant_enabled = false;
  EXPECT_EQ(back, s);
}

TEST_F(SettingsTest, AFailedSaveChangesNothing) {
  ASSERT_TRUE(put_setting(db, "browser", "none"));
  ASSERT_TRUE(db.exec("CREATE TEMP TRIGGER no_voice BEFORE INSERT ON settings WHEN NEW.key = 'assistant.voice' "
                      "BEGIN SELECT RAISE(ABORT, 'no voices today'); END"));
  Settings s;
  s.browser = "vorn";
  s.assistant_voice = "Samantha";
  auto r = save_settings(db, s);
  ASSERT_FALSE(r);
  EXPECT_EQ(sql_error_text(r.error()), "no voices today");
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(row("browser"), "none");
  EXPECT_EQ(row("autoContinueMax"), "<no row>");
}

TEST_F(SettingsTest, SingleKeysAreReadAndWrittenAsTheyStand) {
  EXPECT_EQ(row("remote.listen"), "<no row>");
  ASSERT_TRUE(put_setting(db, "remote.listen", " 0.0.0.0:1 "));
  EXPECT_EQ(row("remote.listen"), " 0.0.0.0:1 ");
  ASSERT_TRUE(write_setting(db, "remote.listen", "x'); DROP TABLE settings; --"));
  EXPECT_EQ(row("remote.listen"), "x'); DROP TABLE settings; --");
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM settings WHERE key = 'remote.listen'"), "1");
  ASSERT_TRUE(delete_setting(db, "remote.listen"));
  EXPECT_EQ(row("remote.listen"), "<no row>");

  ASSERT_TRUE(db.exec("DROP TABLE settings"));
  EXPECT_EQ(write_setting(db, "k", "v"), fail("no such table: settings"));
  EXPECT_EQ(read_setting(db, "k").error().message, "no such table: settings");
}

TEST_F(SettingsTest, LoadingThroughTheEngineStateTakesItsConnection) {
  core::Core core;
  core.db = std::move(db);
  ASSERT_TRUE(core.with_db([](sqlite::Database& d) { return put_setting(d, "autoContinueMax", "9"); }));
  auto s = load_settings(core);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->auto_continue_max, 9);
  EXPECT_EQ(settings_reply_json(s).value_or(""), settings_reply_json(*s));

  ASSERT_TRUE(core.with_db([](sqlite::Database& d) { return d.exec("DROP TABLE settings"); }));
  auto broken = load_settings(core);
  EXPECT_EQ(broken, fail("no such table: settings"));
  EXPECT_EQ(settings_reply_json(broken), fail("no such table: settings"));
}

}  // namespace
}  // namespace pellakin::db
