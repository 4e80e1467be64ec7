#include "desktop/src/tracker/job_schedule.hpp"

#include <algorithm>
#include <utility>

namespace pellakin::desktop::tracker {

std::string_view job_name(TrackerJobKind kind) {
  switch (kind) {
    case TrackerJobKind::backup: return "backup";
    case TrackerJobKind::flush: return "flush";
    case TrackerJobKind::focus_end: return "focus_end";
    case TrackerJobKind::grant_recheck: return "grant_recheck";
    case TrackerJobKind::ingest: return "ingest";
    case TrackerJobKind::sample: return "sample";
    case TrackerJobKind::scan: return "scan";
    case TrackerJobKind::sync: return "sync";
    case TrackerJobKind::tz: return "tz";
    case TrackerJobKind::unpause: return "unpause";
  }
  return "?";
}

void add_job(JobList& jobs, TrackerJobKind kind, uint64_t now_ms, uint64_t delay_ms, std::optional<uint64_t> every_ms) {
  remove_job(jobs, kind);
  jobs.push_back({kind, now_ms + delay_ms, every_ms});
}

void remove_job(JobList& jobs, TrackerJobKind kind) {
  std::erase_if(jobs, [&](const TrackerJob& job) { return job.kind == kind; });
}

bool has_job(const JobList& jobs, TrackerJobKind kind) {
  return std::any_of(jobs.begin(), jobs.end(), [&](const TrackerJob& job) { return job.kind == kind; });
}

std::vector<TrackerJobKind> take_due_jobs(JobList& jobs, uint64_t now_ms) {
  std::vector<std::pair<uint64_t, TrackerJobKind>> due;
  for (auto& job : jobs) {
    if (job.due_ms > now_ms) continue;
    due.emplace_back(job.due_ms, job.kind);
    if (job.every_ms) job.due_ms = now_ms + *job.every_ms;
  }
  std::erase_if(jobs, [&](const TrackerJob& job) { return !job.every_ms && job.due_ms <= now_ms; });
  std::stable_sort(due.begin(), due.end());
  std::vector<TrackerJobKind> kinds;
  kinds.reserve(due.size());
  for (auto [at, kind] : due) kinds.push_back(kind);
  return kinds;
}

std::optional<uint64_t> next_due_ms(const JobList& jobs) {
  std::optional<uint64_t> best;
  for (const auto& job : jobs)
    if (!best || job.due_ms < *best) best = job.due_ms;
  return best;
}

}  // namespace pellakin::desktop::tracker
