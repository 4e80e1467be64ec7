// Notification texts and quiet helper commands.
#include <gtest/gtest.h>

#include "base/testing/temp_dir.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/channels/notification.hpp"
#include "engine/src/rt/redact.hpp"
#include "base/rt/search_path.hpp"

namespace pellakin::channels {
namespace {

TEST(NotificationText, CleanedCutAndQuoted) {
  std::string body = "first\nsecond";
  body += std::string(500, 'b');
  std::string shown = notification_text(body);
  EXPECT_EQ(text::char_count(shown), 200u);
  EXPECT_TRUE(shown.starts_with("first second"));
  EXPECT_EQ(notification_text("a\x7f" "b\xc2\x85" "c"), "a b c");
  EXPECT_EQ(notification_text(std::string(150, 'x') + "\xc3\xa9" + std::string(100, 'y')).size(), 150u + 2 + 49);
  rt::register_secrets(std::string("notify-secret-value"));
  EXPECT_EQ(notification_text("token notify-secret-value here"), "token [REDACTED] here");

  EXPECT_EQ(applescript_string("say \"hi\" \\ now"), "\"say \\\"hi\\\" \\\\ now\"");
}

TEST(RunQuietly, RunsWithTheSearchPathAndIgnoresFailures) {
  testing::TempDir tmp;
  auto marker = tmp / "out";
  process::Command c("/bin/sh");
  c.args({"-c", "echo \"$PATH\" > " + marker.string() + "; exit 3"});
  run_quietly(std::move(c));
  EXPECT_EQ(testing::read_file(marker), rt::discover_login_path() + "\n");
  run_quietly(process::Command("/no/such/program"));  // nothing to report
}

}  // namespace
}  // namespace pellakin::channels
