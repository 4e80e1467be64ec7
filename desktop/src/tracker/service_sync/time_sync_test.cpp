#include "desktop/src/tracker/service_sync/time_sync.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace pellakin::desktop::tracker {
namespace {

ServiceError service_error(uint16_t status, std::string code = "", std::string message = "m") {
  ServiceError e;
  e.status = status;
  e.code = std::move(code);
  e.message = std::move(message);
  return e;
}

TEST(TimeSyncRules, FailuresAreJudgedByStatus) {
  const struct {
    ServiceError error;
    SyncOutcome outcome;
    std::string message;
    bool reject;
  } cases[] = {
      {service_error(0), SyncOutcome::retry, "Offline, will retry", false},
      {service_error(503, "", "Busy"), SyncOutcome::retry, "Busy", false},
      {service_error(429), SyncOutcome::retry, "m", false},
      {service_error(408), SyncOutcome::retry, "m", false},
      {service_error(409, "idempotency_in_progress"), SyncOutcome::retry, "m", false},
      {service_error(409, "conflict", "Taken"), SyncOutcome::stopped, "Taken", true},
      {service_error(400, "", "bad by_app"), SyncOutcome::stopped, "bad by_app", true},
      {service_error(600), SyncOutcome::stopped, "m", true},
      {service_error(401), SyncOutcome::stopped, "Sign in again to send totals", false},
  };
  for (const auto& c : cases) {
    uint32_t not_found = 2;
    const auto verdict = judge_sync_failure(c.error, not_found);
    EXPECT_EQ(verdict.outcome, c.outcome) << c.error.status;
    EXPECT_EQ(verdict.message, c.message) << c.error.status;
    EXPECT_EQ(verdict.reject, c.reject) << c.error.status;
    EXPECT_FALSE(verdict.switch_off);
    EXPECT_EQ(not_found, 0u) << "any other answer starts the 404 count again";
  }

  uint32_t not_found = 0;
  for (int i = 1; i <= 3; ++i) {
    const auto verdict = judge_sync_failure(service_error(404), not_found);
    EXPECT_EQ(verdict.outcome, SyncOutcome::not_found);
    EXPECT_EQ(verdict.switch_off, i == 3);
    EXPECT_EQ(verdict.message, i < 3 ? "Corvessa didn't accept the totals, will retry"
                                     : "This account cannot receive desktop totals, sync turned off");
    EXPECT_EQ(not_found, i < 3 ? uint32_t(i) : 0u);
  }
}

TEST(TimeSyncRules, BackOffDoublesHonoursRetryAfterAndStopsAtFifteenMinutes) {
  const struct {
    uint32_t attempts;
    std::optional<uint64_t> retry_after;
    int64_t wait_ms;
  } cases[] = {
      {0, std::nullopt, 2000},        {1, std::nullopt, 2000},   {2, std::nullopt, 4000},
      {3, std::nullopt, 8000},        {9, std::nullopt, 512000}, {10, std::nullopt, 900000},
      {4'000'000'000u, std::nullopt, 900000},
      {3, 30, 30000},                 {6, 30, 64000},            {1, 3600, 900000},
      {1, std::numeric_limits<uint64_t>::max(), 900000},
  };
  for (const auto& c : cases) EXPECT_EQ(sync_backoff_ms(c.attempts, c.retry_after), c.wait_ms) << c.attempts;
}

}  // namespace
}  // namespace pellakin::desktop::tracker
