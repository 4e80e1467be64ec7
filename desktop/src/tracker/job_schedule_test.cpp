#include <gtest/gtest.h>

#include <algorithm>

#include "desktop/src/tracker/job_schedule.hpp"

namespace pellakin::desktop::tracker {
namespace {

using K = TrackerJobKind;

TEST(JobSchedule, DueJobsRunByTimeThenKindAndRepeatFromNow) {
  JobList jobs;
  add_job(jobs, K::sync, 0, 90'000, 900'000);
  add_job(jobs, K::scan, 0, 20'000, 86'400'000);
  add_job(jobs, K::sample, 10'000, 10'000, 10'000);
  add_job(jobs, K::flush, 0, 30'000);
  add_job(jobs, K::ingest, 0, 15'000, 60'000);
  EXPECT_EQ(next_due_ms(jobs), 15'000u);
  EXPECT_TRUE(take_due_jobs(jobs, 14'999).empty());
  // Long overdue: each runs once, the same-millisecond pair in the kinds' (their names') order.
  EXPECT_EQ(take_due_jobs(jobs, 100'000), (std::vector<K>{K::ingest, K::sample, K::scan, K::flush, K::sync}));
  EXPECT_FALSE(has_job(jobs, K::flush));  // one-shot, gone
  for (const auto& job : jobs) {
    SCOPED_TRACE(job_name(job.kind));
    EXPECT_EQ(job.due_ms, 100'000 + *job.every_ms);
  }
  // Adding replaces the job of that kind; removing keeps the others in order.
  add_job(jobs, K::sample, 100'000, 1);
  EXPECT_EQ(std::count_if(jobs.begin(), jobs.end(), [](const TrackerJob& j) { return j.kind == K::sample; }), 1);
  remove_job(jobs, K::scan);
  std::vector<K> kinds;
  for (const auto& job : jobs) kinds.push_back(job.kind);
  EXPECT_EQ(kinds, (std::vector<K>{K::sync, K::ingest, K::sample}));
  // Due together, the one-shots of a focus session and a pause run as their names sort.
  JobList same;
  add_job(same, K::unpause, 0, 5);
  add_job(same, K::focus_end, 0, 5);
  EXPECT_EQ(take_due_jobs(same, 5), (std::vector<K>{K::focus_end, K::unpause}));
}

}  // namespace
}  // namespace pellakin::desktop::tracker
