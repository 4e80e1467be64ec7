#include <gtest/gtest.h>

#include <algorithm>

#include "desktop/src/tracker/job_schedule.hpp"

namespace pellakin::desktop::tracker {
namespace {

TEST(JobSchedule, DueJobsRunByTimeThenNameAndRepeatFromNow) {
  JobList jobs;
  add_job(jobs, "sync", 0, 90'000, 900'000);
  add_job(jobs, "scan", 0, 20'000, 86'400'000);
  add_job(jobs, "sample", 10'000, 10'000, 10'000);
  add_job(jobs, "flush", 0, 30'000);
  add_job(jobs, "ingest", 0, 15'000, 60'000);
  EXPECT_EQ(next_due_ms(jobs), 15'000u);
  EXPECT_TRUE(take_due_jobs(jobs, 14'999).empty());
  // Long overdue: each runs once, the same-millisecond pair by name.
  EXPECT_EQ(take_due_jobs(jobs, 100'000), (std::vector<std::string>{"ingest", "sample", "scan", "flush", "sync"}));
  EXPECT_FALSE(has_job(jobs, "flush"));  // one-shot, gone
  for (const auto& job : jobs) {
    SCOPED_TRACE(job.name);
    EXPECT_EQ(job.due_ms, 100'000 + *job.every_ms);
  }
  // Adding replaces the job of that name; removing keeps the others in order.
  add_job(jobs, "sample", 100'000, 1);
  EXPECT_EQ(std::count_if(jobs.begin(), jobs.end(), [](const TrackerJob& j) { return j.name == "sample"; }), 1);
  remove_job(jobs, "scan");
  std::vector<std::string> names;
  for (const auto& job : jobs) names.push_back(job.name);
  EXPECT_EQ(names, (std::vector<std::string>{"sync", "ingest", "sample"}));
  // A name that is a prefix of another runs first at the same time.
  JobList same;
  add_job(same, "focus_end", 0, 5);
  add_job(same, "focus", 0, 5);
  EXPECT_EQ(take_due_jobs(same, 5), (std::vector<std::string>{"focus", "focus_end"}));
}

}  // namespace
}  // namespace pellakin::desktop::tracker
