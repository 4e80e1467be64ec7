#include "desktop/src/tracker/job_schedule.hpp"

#include <algorithm>

namespace pellakin::desktop::tracker {

void add_job(JobList& jobs, const std::string& name, uint64_t now_ms, uint64_t delay_ms,
             std::optional<uint64_t> every_ms) {
  remove_job(jobs, name);
  jobs.push_back({name, now_ms + delay_ms, every_ms});
}

void remove_job(JobList& jobs, const std::string& name) {
  std::erase_if(jobs, [&](const TrackerJob& job) { return job.name == name; });
}

bool has_job(const JobList& jobs, const std::string& name) {
  return std::any_of(jobs.begin(), jobs.end(), [&](const TrackerJob& job) { return job.name == name; });
}

std::vector<std::string> take_due_jobs(JobList& jobs, uint64_t now_ms) {
  std::vector<std::pair<uint64_t, std::string>> due;
  for (auto& job : jobs) {
    if (job.due_ms > now_ms) continue;
    due.emplace_back(job.due_ms, job.name);
    if (job.every_ms) job.due_ms = now_ms + *job.every_ms;
  }
  std::erase_if(jobs, [&](const TrackerJob& job) { return !job.every_ms && job.due_ms <= now_ms; });
  std::stable_sort(due.begin(), due.end());
  std::vector<std::string> names;
  names.reserve(due.size());
  for (auto& [at, name] : due) names.push_back(std::move(name));
  return names;
}

std::optional<uint64_t> next_due_ms(const JobList& jobs) {
  std::optional<uint64_t> best;
  for (const auto& job : jobs)
    if (!best || job.due_ms < *best) best = job.due_ms;
  return best;
}

}  // namespace pellakin::desktop::tracker
