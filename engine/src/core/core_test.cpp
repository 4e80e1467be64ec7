#include "engine/src/core/core.hpp"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

namespace pellakin::core {
namespace {

// Whether another thread finds the lock taken at this moment.
bool taken_elsewhere(std::mutex& lock) {
  return !std::async(std::launch::async, [&] {
            if (!lock.try_lock()) return false;
            lock.unlock();
            return true;
          }).get();
}

TEST(DatabaseLock, ANestedHoldRunsUnderTheOuterOneAndNeverLeaksToOtherThreadsOrCores) {
  auto a = std::make_shared<Core>();
  auto b = std::make_shared<Core>();
  int inner_runs = 0;
  a->with_db([&](sqlite::Database&) {
    a->with_db([&](sqlite::Database&) { ++inner_runs; });  // no deadlock
    EXPECT_TRUE(taken_elsewhere(a->db_mutex));
    // Another Core's lock is taken for real, not skipped.
    b->with_db([&](sqlite::Database&) { EXPECT_TRUE(taken_elsewhere(b->db_mutex)); });
    EXPECT_FALSE(taken_elsewhere(b->db_mutex));
  });
  EXPECT_EQ(inner_runs, 1);
  EXPECT_FALSE(taken_elsewhere(a->db_mutex));

  // A hold left by a throw is over: the next one locks again.
  EXPECT_THROW(a->with_db([](sqlite::Database&) -> int { throw std::runtime_error("boom"); }), std::runtime_error);
  EXPECT_FALSE(taken_elsewhere(a->db_mutex));
  a->with_db([&](sqlite::Database&) { EXPECT_TRUE(taken_elsewhere(a->db_mutex)); });
}

}  // namespace
}  // namespace pellakin::core
