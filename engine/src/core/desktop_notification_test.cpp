#include "engine/src/core/desktop_notification.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/core/clock.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/db/open.hpp"
#include "engine/src/rt/redact.hpp"

namespace pellakin::core {
namespace {

struct Notifications : ::testing::Test {
  testing::TempDir dir;
  Core core;
  Notifications() {
    auto db = db::open_database(dir / "pellakin.sqlite3");
    EXPECT_TRUE(db) << db.error().message;
    core.db = std::move(*db);
    core.data_dir = dir.path();
    EXPECT_TRUE(core.db.exec(
        "INSERT INTO agents (id, name, provider, workspace, full_access, status, created_at, notify) VALUES "
        "('quiet', 'Q', 'claude', '/w', 0, 'idle', 1, 'off'), ('needy', 'N', 'claude', '/w', 0, 'idle', 2, 'needs_me'),"
        "('all', 'A', 'claude', '/w', 0, 'idle', 3, NULL)"));
    // A fake notifier that records its arguments, one per line.
    dir.write("bin/notify-send", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$(dirname \"$0\")/args\"\n",
              0755);
    core.child_path.with([&](auto& p) { p = (dir / "bin").string(); });
  }
  void setting(const char* key, const char* value) {
    ASSERT_TRUE(core.db.execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)", key, value));
  }
  std::optional<std::vector<std::string>> args(std::optional<std::string_view> agent, std::optional<std::string_view> kind,
                                               std::string_view title = "T", std::string_view body = "B") {
    auto cmd = notification_command(core, agent, kind, title, body);
    if (!cmd) return std::nullopt;
    return cmd->arguments();
  }
};

TEST_F(Notifications, TitleAndBodyAreCleanedAndPassedAsArguments) {
  auto a = args(std::nullopt, std::nullopt, "-n \"title\"", "say \"hi\"\nthere\x7f");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, (std::vector<std::string>{"--", "-n \"title\"", "say \"hi\" there "}));
  // The real program gets them unchanged, however they look.
  auto cmd = notification_command(core, std::nullopt, std::nullopt, "$(touch x); `id`", "it's \\ fine");
  ASSERT_TRUE(cmd);
  auto out = process::run(std::move(*cmd));
  ASSERT_TRUE(out && out->status.success());
  EXPECT_EQ(testing::read_file(dir / "bin/args"), "--\n$(touch x); `id`\nit's \\ fine\n");
  EXPECT_EQ(event_text_clean(std::string(250, 'x')), std::string(200, 'x'));
}

TEST(NotificationText, ControlsBlankedSecretsMaskedCutAtTwoHundredCharacters) {
  std::string body = "first\nsecond";
  body += std::string(500, 'b');
  std::string shown = event_text_clean(body);
  EXPECT_EQ(text::char_count(shown), 200u);
  EXPECT_TRUE(shown.starts_with("first second"));
  EXPECT_EQ(event_text_clean("a\x7f" "b\xc2\x85" "c"), "a b c");
  EXPECT_EQ(event_text_clean(std::string(150, 'x') + "\xc3\xa9" + std::string(100, 'y')).size(), 150u + 2 + 49);
  rt::register_secrets(std::string("notify-secret-value"));
  EXPECT_EQ(event_text_clean("token notify-secret-value here"), "token [REDACTED] here");
}

TEST_F(Notifications, OsascriptGetsAFixedScriptAndTheTextsAsArguments) {
  dir.write("bin/osascript", "#!/bin/sh\n", 0755);
  auto a = args(std::nullopt, std::nullopt, "Title \"x\"", "Body");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, (std::vector<std::string>{"-e", "on run argv", "-e",
                                          "display notification (item 2 of argv) with title (item 1 of argv)", "-e",
                                          "end run", "Title \"x\"", "Body"}));
}

TEST_F(Notifications, SettingsAndTheAgentsChoiceDecide) {
  EXPECT_TRUE(args(std::nullopt, std::nullopt));
  EXPECT_TRUE(args("all", "done"));
  EXPECT_FALSE(args("quiet", "needs_me"));
  EXPECT_TRUE(args("needy", "needs_me"));
  EXPECT_FALSE(args("needy", "done"));
  EXPECT_FALSE(args("needy", std::nullopt));
  EXPECT_TRUE(args("missing-agent", std::nullopt));

  setting("notifications", "errors");  // still shown here
  EXPECT_TRUE(args(std::nullopt, std::nullopt));
  setting("notifyPreview", "false");
  EXPECT_EQ(*args(std::nullopt, std::nullopt, "T", "secret body"), (std::vector<std::string>{"--", "T"}));
  set_test_clock_ms(1000);
  setting("muteUntil", "2000");
  EXPECT_FALSE(args(std::nullopt, std::nullopt));
  set_test_clock_ms(3000);
  EXPECT_TRUE(args(std::nullopt, std::nullopt));
  set_test_clock_ms(0);
  setting("notifications", "off");
  EXPECT_FALSE(args(std::nullopt, std::nullopt));
}

TEST_F(Notifications, WithoutANotifierNothingIsShown) {
  core.child_path.with([&](auto& p) { p = (dir / "empty").string(); });
  EXPECT_FALSE(args(std::nullopt, std::nullopt));
  notify_macos(core, std::nullopt, std::nullopt, "T", "B");  // quietly nothing
}

}  // namespace
}  // namespace pellakin::core
