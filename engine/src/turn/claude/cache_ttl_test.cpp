#include "engine/src/turn/claude/cache_ttl.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/core/clock.hpp"
#include "engine/src/agent_record/agent_rows.hpp"
#include "engine/testing/launch_fixture.hpp"

namespace pellakin::turn {
namespace {

constexpr int64_t kMin = 60000;

TEST(CacheTtl, GapRule) {
  EXPECT_EQ(ttl_from_gaps({2 * kMin, 3 * kMin, 2 * kMin, 10 * kMin, 3 * kMin}), "5m");
  EXPECT_EQ(ttl_from_gaps({10 * kMin, 20 * kMin, 30 * kMin}), "1h");
  EXPECT_EQ(ttl_from_gaps({130 * kMin, 200 * kMin}), std::nullopt);
  EXPECT_EQ(ttl_from_gaps({}), std::nullopt);
  // Only the last five count: the six-minute pause in front is ignored.
  EXPECT_EQ(ttl_from_gaps({6 * kMin, 70 * kMin, 70 * kMin, 70 * kMin, 70 * kMin, 70 * kMin}), std::nullopt);
  // Even count: the mean of the two middle values (3 and 5 minutes: 4, not below).
  EXPECT_EQ(ttl_from_gaps({3 * kMin, 5 * kMin}), "1h");
}

TEST(CacheTtl, Resolution) {
  using K = CacheTtlChoice::Kind;
  EXPECT_EQ(resolve_cache_ttl(std::nullopt, "auto", std::string("claude-HAIKU-5-5"), {}), "5m");
  EXPECT_EQ(resolve_cache_ttl(std::nullopt, "auto", std::nullopt, {}), "1h");
  EXPECT_EQ(resolve_cache_ttl(std::string("inherit"), "5m", std::nullopt, {K::FiveMinutes, ""}), "inherit");
  EXPECT_EQ(resolve_cache_ttl(std::nullopt, "5m", std::nullopt, {K::OneHour, ""}), "5m");
  EXPECT_EQ(resolve_cache_ttl(std::string("auto"), "", std::nullopt, {K::Pinned, "5m"}), "5m");
  EXPECT_EQ(resolve_cache_ttl(std::string("auto"), "", std::nullopt, {K::Pinned, "x"}), "1h");
}

class PinTest : public ::testing::Test {
 protected:
  PinTest() {
    agent = f.agent("p1");
    f.core().with_db([&](sqlite::Database& db) { (void)agent::insert_agent_row(db, agent); });
    agent.session_id = "s";
  }
  ~PinTest() override { set_test_clock_ms(0); }
  // Tasks 1..n without a thread, each lasting a minute, separated by `gap`.
  void tasks(int n, int64_t gap) {
    int64_t at = 1'000'000'000;
    for (int i = 1; i <= n; ++i) {
      f.exec("INSERT INTO tasks (id, agent_id, prompt, status, created_at, thread_id, duration_ms) VALUES (" +
             std::to_string(i) + ", 'p1', 'x', 'done', " + std::to_string(at) + ", NULL, 60000)");
      at += kMin + gap;
    }
    end = at - gap;
  }
  std::pair<std::string, int64_t> row() {
    return f.core().with_db([&](sqlite::Database& db) {
      auto st = db.query("SELECT coalesce(ttl, '-'), contrary FROM ttl_pin WHERE agent_id = 'p1' AND thread_key = 0")
                    .value();
      EXPECT_TRUE(st.step().value());
      return std::make_pair(st.text(0), st.int64(1));
    });
  }
  CacheTtlChoice pin(int64_t task, int64_t pause) {
    set_test_clock_ms(end + pause);
    return pin_cache_ttl(f.core(), agent, {task, std::nullopt}, {}, "auto");
  }
  pellakin::testing::LaunchFixture f;
  agent::Agent agent;
  int64_t end = 0;
};

TEST_F(PinTest, ContraryPausesMoveAPinOnlyAfterThreeTurns) {
  using K = CacheTtlChoice::Kind;
  tasks(4, 10 * kMin);
  f.exec("INSERT INTO ttl_pin (agent_id, thread_key, ttl, contrary, task_id) VALUES ('p1', 0, '5m', 0, 0)");
  EXPECT_EQ(pin(10, 10 * kMin), (CacheTtlChoice{K::Pinned, "5m"}));
  EXPECT_EQ(row(), std::make_pair(std::string("5m"), int64_t{1}));
  // The same task again reuses its row and writes nothing.
  EXPECT_EQ(pin(10, 1 * kMin), (CacheTtlChoice{K::Pinned, "5m"}));
  EXPECT_EQ(row().second, 1);
  EXPECT_EQ(pin(11, 10 * kMin), (CacheTtlChoice{K::Pinned, "5m"}));
  EXPECT_EQ(pin(12, 10 * kMin), (CacheTtlChoice{K::Pinned, "1h"}));
  EXPECT_EQ(row(), std::make_pair(std::string("1h"), int64_t{0}));

  // Two contrary turns, then a short pause: back to zero.
  EXPECT_EQ(pin(13, 1 * kMin).pinned, "1h");
  EXPECT_EQ(row().second, 1);
  EXPECT_EQ(pin(14, 10 * kMin).pinned, "1h");
  EXPECT_EQ(row().second, 0);
}

TEST_F(PinTest, NewConversationPinsFromTheGapsAndExplicitSettingsWin) {
  tasks(3, 2 * kMin);
  agent.session_id.reset();
  EXPECT_EQ(pin(5, 2 * kMin).pinned, "5m");
  agent.cache_ttl = "1h";
  EXPECT_EQ(pin(6, 2 * kMin).kind, CacheTtlChoice::Kind::Auto);
}

// A thread's pin reads the thread's own tasks, the main chat's pin the main chat's: the other
// chat's tasks and another agent's between them do not count.
TEST_F(PinTest, EachChatsPinReadsOnlyItsOwnTasks) {
  auto other = f.agent("p2");
  f.core().with_db([&](sqlite::Database& db) { (void)agent::insert_agent_row(db, other); });
  f.exec("INSERT INTO threads (id, agent_id, title, title_source, created_at, updated_at) "
         "VALUES (7, 'p1', 't', 'user', 0, 0)");
  const int64_t at = 1'000'000'000;
  for (int i = 0; i < 4; ++i) {
    // Thread tasks two minutes apart, main-chat tasks ten minutes apart, p2's in the thread's id.
    f.exec(fmt::format("INSERT INTO tasks (id, agent_id, prompt, status, created_at, thread_id, duration_ms) VALUES "
                       "({}, 'p1', 'x', 'done', {}, 7, 60000), ({}, 'p1', 'x', 'done', {}, NULL, 60000), "
                       "({}, 'p2', 'x', 'done', {}, 7, 60000)",
                       3 * i + 1, at + i * 3 * kMin, 3 * i + 2, at + i * 11 * kMin, 3 * i + 3, at + i * 40 * kMin));
  }
  agent.session_id.reset();
  set_test_clock_ms(at + 12 * kMin);
  EXPECT_EQ(pin_cache_ttl(f.core(), agent, {20, 7}, {}, "auto").pinned, "5m");
  set_test_clock_ms(at + 44 * kMin);
  EXPECT_EQ(pin_cache_ttl(f.core(), agent, {21, std::nullopt}, {}, "auto").pinned, "1h");
}

// A pin whose commit fails (here a deferred foreign key its write breaks) was never kept: the
// turn is not told it is pinned, and the next one works it out again.
TEST_F(PinTest, APinWhoseCommitFailsIsNotAnswered) {
  tasks(3, 2 * kMin);
  agent.session_id.reset();
  f.exec("PRAGMA foreign_keys = ON;"
         "CREATE TEMP TABLE held (id INTEGER PRIMARY KEY);"
         "CREATE TEMP TABLE holder (held INTEGER REFERENCES held(id) DEFERRABLE INITIALLY DEFERRED);"
         "CREATE TEMP TRIGGER pin_breaks AFTER INSERT ON main.ttl_pin BEGIN INSERT INTO holder VALUES (99); END;");
  EXPECT_EQ(pin(5, 2 * kMin), CacheTtlChoice{});
  EXPECT_EQ(f.core().with_db([](sqlite::Database& db) { return db.in_transaction(); }), false);
  f.exec("DROP TRIGGER temp.pin_breaks");
  EXPECT_EQ(pin(5, 2 * kMin).pinned, "5m");
  EXPECT_EQ(row().first, "5m");
}

}  // namespace
}  // namespace pellakin::turn
