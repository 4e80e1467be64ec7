#include "engine/src/computer/computer_summary.hpp"

#include <gtest/gtest.h>

#include "base/testing/temp_dir.hpp"
#include "engine/src/computer/action_log.hpp"
#include "engine/src/db/open.hpp"

namespace pellakin::computer {
namespace {

TEST(ComputerSummary, OneSentenceForTheActionThatDidNotGoThrough) {
  const std::string give_up = std::string(give_up_note) + " (last: the window is gone) and nothing more";
  struct Case {
    ComputerLogRow row;
    std::optional<std::string> sentence;
  } cases[] = {
      {{"click", "Safari at 120,-4", "refused", ""}, "Didn't finish: A click in Safari was refused."},
      {{"key", "Mail at home", "failed", "No focus. Try again"}, "Didn't finish: A key press on Mail at home failed: No focus."},
      {{"type", "   ", "expired", R"(ms={"total":4})"}, "Didn't finish: Typing got no answer."},
      {{"open_url", "", "failed", R"(bad page ms={"total":4})"}, "Didn't finish: Opening the page failed: bad page."},
      {{"mouse_scroll", "List", "failed", give_up}, "Didn't finish: Scrolling on List failed: the window is gone."},
      {{"set_value", "Field", "failed", std::string(120, 'd')},
       "Didn't finish: Filling in a field on Field failed: " + std::string(90, 'd') + "…."},
      {{"mouse_drag", std::string(70, 't'), "refused", ""},
       "Didn't finish: A drag on " + std::string(60, 't') + "… was refused."},
      {{"click", "OK", "done", "fine"}, std::nullopt},
      {{"click", "OK", "approved", ""}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(computer_use_sentence(c.row), c.sentence) << c.row.action;
}

TEST(ComputerSummary, TheNewestActionOfTheTaskThatIsNoReadDecides) {
  testing::TempDir dir;
  auto opened = db::open_database(dir / "pellakin.sqlite3");
  ASSERT_TRUE(opened) << opened.error().message;
  sqlite::Database db = std::move(*opened);
  ASSERT_TRUE(db.exec("INSERT INTO agents (id, name, provider, workspace, full_access, status, created_at) VALUES "
                      "('a', 'A', 'claude', '/w', 0, 'idle', 1)"));
  EXPECT_FALSE(newest_computer_action(db, "a", 7));
  ASSERT_TRUE(store_computer_log_row(db, {"a", 7, "input", "open_app", "Notes", "refused", "Not allowed"}, 1));
  ASSERT_TRUE(store_computer_log_row(db, {"a", 7, "read", "snapshot", "Notes", "failed", "x"}, 2));
  ASSERT_TRUE(store_computer_log_row(db, {"a", 8, "input", "click", "Other", "failed", "x"}, 3));
  auto row = newest_computer_action(db, "a", 7);
  ASSERT_TRUE(row);
  EXPECT_EQ(computer_use_sentence(*row), "Didn't finish: Opening the app on Notes was refused: Not allowed.");
  // A later action that went through: nothing to explain, whatever came before.
  ASSERT_TRUE(store_computer_log_row(db, {"a", 7, "input", "click", "Notes", "done", ""}, 4));
  EXPECT_EQ(computer_use_sentence(*newest_computer_action(db, "a", 7)), std::nullopt);
}

}  // namespace
}  // namespace pellakin::computer
