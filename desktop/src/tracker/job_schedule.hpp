#pragma once
// The tracker's job list: its jobs on the tracker's monotonic milliseconds, at most one of each
// kind, repeating or one-shot.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace pellakin::desktop::tracker {

// Every job the tracker runs, declared in the order of their names: jobs due at the same
// millisecond run in this order.
enum class TrackerJobKind : std::uint8_t {
  backup,
  flush,
  focus_end,
  grant_recheck,
  ingest,
  sample,
  scan,
  sync,
  tz,
  unpause,
};

// The kind's name, for logs and tests.
std::string_view job_name(TrackerJobKind kind);

struct TrackerJob {
  TrackerJobKind kind{};
  uint64_t due_ms = 0;
  std::optional<uint64_t> every_ms;  // none: one-shot
};

using JobList = std::vector<TrackerJob>;

// Replaces any job of that kind by one due `delay_ms` after `now_ms`, appended at the end.
void add_job(JobList& jobs, TrackerJobKind kind, uint64_t now_ms, uint64_t delay_ms,
             std::optional<uint64_t> every_ms = std::nullopt);
void remove_job(JobList& jobs, TrackerJobKind kind);
bool has_job(const JobList& jobs, TrackerJobKind kind);

// The kinds of the jobs due at `now_ms`, in the order they run (due time, then kind). Repeating
// jobs are re-armed from now (a job late by several periods runs once); due one-shots leave.
std::vector<TrackerJobKind> take_due_jobs(JobList& jobs, uint64_t now_ms);

// The earliest due time, none for an empty list.
std::optional<uint64_t> next_due_ms(const JobList& jobs);

}  // namespace pellakin::desktop::tracker
