#pragma once
// The tracker's job list: named jobs on the tracker's monotonic milliseconds, at most one per
// name, repeating or one-shot.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pellakin::desktop::tracker {

struct TrackerJob {
  std::string name;
  uint64_t due_ms = 0;
  std::optional<uint64_t> every_ms;  // none: one-shot
};

using JobList = std::vector<TrackerJob>;

// Replaces any job of that name by one due `delay_ms` after `now_ms`, appended at the end.
void add_job(JobList& jobs, const std::string& name, uint64_t now_ms, uint64_t delay_ms,
             std::optional<uint64_t> every_ms = std::nullopt);
void remove_job(JobList& jobs, const std::string& name);
bool has_job(const JobList& jobs, const std::string& name);

// The names of the jobs due at `now_ms`, in the order they run (due time, then name). Repeating
// jobs are re-armed from now (a job late by several periods runs once); due one-shots leave.
std::vector<std::string> take_due_jobs(JobList& jobs, uint64_t now_ms);

// The earliest due time, none for an empty list.
std::optional<uint64_t> next_due_ms(const JobList& jobs);

}  // namespace pellakin::desktop::tracker
