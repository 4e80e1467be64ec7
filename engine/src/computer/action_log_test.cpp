#include "engine/src/computer/action_log.hpp"

#include <gtest/gtest.h>

#include "base/testing/temp_dir.hpp"
#include "engine/src/db/open.hpp"
#include "engine/src/rt/redact.hpp"

namespace pellakin::computer {
namespace {

struct ActionLog : ::testing::Test {
  testing::TempDir dir;
  sqlite::Database db;
  ActionLog() {
    auto opened = db::open_database(dir / "pellakin.sqlite3");
    EXPECT_TRUE(opened) << opened.error().message;
    db = std::move(*opened);
    EXPECT_TRUE(db.exec("INSERT INTO agents (id, name, provider, workspace, full_access, status, created_at) VALUES "
                        "('a', 'A', 'claude', '/w', 0, 'idle', 1)"));
  }
  void store(const ComputerLogEntry& e) {
    auto r = store_computer_log_row(db, e, 42);
    ASSERT_TRUE(r) << r.error().message;
  }
  std::string last(const char* column) {
    auto v = db.query_value<std::string>(std::string("SELECT ") + column + " FROM computer_log ORDER BY id DESC LIMIT 1");
    return v && *v ? **v : "<none>";
  }
};

TEST_F(ActionLog, KeepsTheNewestTwoThousandRows) {
  auto tx = sqlite::Transaction::immediate(db);
  ASSERT_TRUE(tx);
  for (int i = 1; i <= 2005; ++i) store({"a", 7, "input", "click", "Button", "done", std::to_string(i)});
  ASSERT_TRUE(tx->commit());
  EXPECT_EQ(db.query_value<std::string>("SELECT COUNT(*) || ' ' || MIN(detail) || ' ' || MAX(id) FROM computer_log")
                ->value_or(""),
            "2000 10 2005");  // MIN by text; the ids say more
  EXPECT_EQ(db.query_value<int64_t>("SELECT MIN(id) FROM computer_log")->value_or(0), 6);
}

TEST_F(ActionLog, RowsAreClippedMaskedAndNeverHoldTypedText) {
  rt::register_secrets(std::string("hunter2-very-secret"));
  store({"a", std::nullopt, "input", "open_url", std::string(250, 'x'), "approved", "line one\nline two"});
  EXPECT_EQ(last("target"), std::string(200, 'x') + "…");
  EXPECT_EQ(last("detail"), "line one line two");
  EXPECT_EQ(last("ts || ' ' || class || ' ' || action || ' ' || decision || ' ' || IFNULL(task_id, 'none')"),
            "42 input open_url approved none");

  store({"a", 3, "input", "click", "https://x.test/?t=hunter2-very-secret", "done", "ok"});
  EXPECT_EQ(last("target"), "https://x.test/?t=[REDACTED]");

  store({"a", 3, "input", "type", "Search field", "done", R"(12 chars typed: my password ms={"total":40,"model":0})"});
  EXPECT_EQ(last("detail"), R"(12 chars ms={"total":40,"model":0})");
  store({"a", 3, "input", "set_value", "Note", "done", "Dear Bob, the code is 1234"});
  EXPECT_EQ(last("detail"), "");
  store({"a", 3, "input", "type", "Note", "failed", R"(hello world ms={"total":5})"});
  EXPECT_EQ(last("detail"), R"(ms={"total":5})");

  // A deleted agent's entry is refused by the table.
  EXPECT_FALSE(store_computer_log_row(db, {"gone", 1, "read", "snapshot", "", "done", ""}, 1));
}

TEST(ActionLogText, ClippingPrefixesAndJoins) {
  EXPECT_EQ(clip_text("  a\tb\x7f  ", 10), "a b");
  EXPECT_EQ(clip_text("ééééé", 3), "ééé…");
  EXPECT_EQ(clip_text("abc", 3), "abc");
  EXPECT_EQ(printable_prefix(" a\nb\x01" "c ", 10), "abc");
  EXPECT_EQ(printable_prefix("abcdef", 3), "abc");
  EXPECT_EQ(printable_prefix("ab  cd", 3), "ab");
  EXPECT_EQ(join_nonempty("a", "b"), "a; b");
  EXPECT_EQ(join_nonempty("", "b"), "b");
  EXPECT_EQ(join_nonempty("a", ""), "a");
  EXPECT_EQ(join_nonempty("", ""), "");
}

TEST(ActionLogText, StepPartsFromTheCallersWords) {
  struct Tool {
    const char* action;
    const char* tool;
  } tools[] = {{"click", "computer_click"},       {"computer_wait", "computer_wait"}, {"open_url", "computer_open"},
               {"open_app", "computer_open"},     {"open", "computer_open"},          {"mouse", "computer_mouse"},
               {"a\x01very-long-action-name-beyond-forty-characters", "computer_avery-long-action-name-beyond-f"}};
  for (const auto& t : tools) EXPECT_EQ(step_tool(t.action), t.tool) << t.action;

  struct Outcome {
    const char* decision;
    const char* outcome;
  } outcomes[] = {{"done", "done"},       {"approved", "done"}, {"refused", "refused"}, {"expired", "expired"},
                  {"stopped", "stopped"}, {"denied", "denied"}, {"failed", "failed"},   {"timeout", "failed"}};
  for (const auto& o : outcomes) EXPECT_EQ(step_outcome(o.decision), o.outcome) << o.decision;
  EXPECT_TRUE(step_wants_thumbnail("input", "done"));
  EXPECT_TRUE(step_wants_thumbnail("dangerous", "done"));
  EXPECT_FALSE(step_wants_thumbnail("input", "refused"));
  EXPECT_FALSE(step_wants_thumbnail("read", "done"));

  struct Detail {
    const char* action;
    const char* detail;
    const char* step;
  } details[] = {
      {"type", R"(12 chars ms={"total":40,"model":0})", "tool 40 ms, model 0 ms; 12 chars"},
      {"type", "secret words typed", ""},
      {"set_value", "12chars", ""},
      {"type", "12 chars of a letter", "12 chars"},
      {"type", "12 characters", ""},
      {"click", R"(clicked Save ms={"total":7,"extra":true})", "tool 7 ms; clicked Save"},
      {"click", R"(clicked ms={"total":-1,"model":3})", "clicked"},
      {"click", R"(clicked ms={"total":7,"model":1.5})", "tool 7 ms; clicked"},
      {"click", R"(clicked ms={not json)", "clicked"},
      {"click", R"( ms={"total":9})", "tool 9 ms"},
      {"scroll", "line\nbreak", "linebreak"},
  };
  for (const auto& d : details) EXPECT_EQ(step_detail(d.action, d.detail), d.step) << d.detail;
  EXPECT_EQ(step_detail("click", std::string(400, 'z')), std::string(300, 'z'));
}

}  // namespace
}  // namespace pellakin::computer
