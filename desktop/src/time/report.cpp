#include "desktop/src/time/report.hpp"

#include <algorithm>

#include "desktop/src/time/text_map.hpp"

namespace pellakin::desktop::time {
namespace {

// Work runs may pause this long and still be one run.
constexpr int64_t kRunGapMs = 120'000;
// A non-work sample shorter than this is a glance and keeps the run going.
constexpr int64_t kGlanceMs = 60'000;
// A run this long is a focus block.
constexpr int64_t kFocusBlockMs = 1'500'000;
// Like samples closer than this form one event.
constexpr int64_t kEventJoinMs = 59'999;

// Entries in first-occurrence order with one hash lookup per add.
template <class Entry>
struct OrderedTotals {
  std::vector<Entry> entries;
  TextMap<std::size_t> position;

  Entry& at(const std::string& key, bool& fresh) {
    auto [it, inserted] = position.try_emplace(key, entries.size());
    fresh = inserted;
    if (inserted) entries.emplace_back();
    return entries[it->second];
  }
};

template <class T>
void sort_by_ms_descending(std::vector<T>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const T& a, const T& b) { return a.ms > b.ms; });
}

int64_t focus_time(const std::vector<TimelineSample>& samples) {
  struct Run {
    bool open = false;
    int64_t start = 0;
    int64_t end = 0;
    int64_t work = 0;
  } run;
  int64_t focus = 0;
  auto close_run = [&] {
    if (run.open && run.end - run.start >= kFocusBlockMs) focus += run.work;
  };
  for (const auto& s : samples) {
    const int64_t d = s.end_ms - s.start_ms;
    const bool work = s.activity == ActivityClass::work;
    if (run.open && s.start_ms - run.end <= kRunGapMs && (work || d < kGlanceMs)) {
      run.end = std::max(run.end, s.end_ms);
      if (work) run.work += d;
      continue;
    }
    close_run();
    if (work) run = {true, s.start_ms, s.end_ms, d};
    else run.open = false;
  }
  close_run();
  return focus;
}

std::vector<ReportEvent> merged_events(const std::vector<TimelineSample>& samples) {
  std::vector<ReportEvent> events;
  for (const auto& s : samples) {
    if (!events.empty()) {
      auto& last = events.back();
      if (last.bundle_id == s.bundle_id && last.site == s.site && last.project == s.project &&
          last.activity == s.activity && s.start_ms - last.end_ms <= kEventJoinMs) {
        last.end_ms = std::max(last.end_ms, s.end_ms);
        continue;
      }
    }
    events.push_back({s.app, s.bundle_id, s.site, s.project, s.start_ms, s.end_ms, s.activity});
  }
  return events;
}

}  // namespace

std::optional<TimelineSample> clip_sample(const TimelineSample& sample, int64_t range_start_ms, int64_t range_end_ms) {
  const int64_t start = std::max(sample.start_ms, range_start_ms);
  const int64_t end = std::min(sample.end_ms, range_end_ms);
  if (end <= start) return std::nullopt;
  TimelineSample out = sample;
  out.start_ms = start;
  out.end_ms = end;
  return out;
}

DayReport build_day_report(const std::vector<TimelineSample>& input, int64_t range_start_ms, int64_t range_end_ms,
                           const ProjectIndex& index) {
  std::vector<TimelineSample> samples;
  samples.reserve(input.size());
  for (const auto& s : input) {
    if (auto clipped = clip_sample(s, range_start_ms, range_end_ms)) samples.push_back(std::move(*clipped));
  }
  std::stable_sort(samples.begin(), samples.end(),
                   [](const TimelineSample& a, const TimelineSample& b) { return a.start_ms < b.start_ms; });

  DayReport report;
  std::array<int64_t, std::size(kActivityClasses)> per_class{};
  OrderedTotals<ProjectTotal> projects;
  OrderedTotals<AppTotal> apps;
  for (const auto& s : samples) {
    const int64_t d = s.end_ms - s.start_ms;
    report.tracked_ms += d;
    per_class[static_cast<std::size_t>(s.activity)] += d;
    bool fresh = false;
    if (s.project) {
      auto& p = projects.at(*s.project, fresh);
      if (fresh) p.key = *s.project;
      p.ms += d;
    }
    auto& a = apps.at(s.app, fresh);
    if (fresh) a.app = s.app;
    a.ms += d;
    a.bundle_id = s.bundle_id;
    a.activity = s.activity;
  }
  report.focus_ms = focus_time(samples);

  for (auto c : kActivityClasses) {
    const int64_t ms = per_class[static_cast<std::size_t>(c)];
    if (ms > 0) report.by_class.push_back({c, ms});
  }
  sort_by_ms_descending(report.by_class);
  report.by_project = std::move(projects.entries);
  for (auto& p : report.by_project) p.project = project_label(index, p.key);
  sort_by_ms_descending(report.by_project);
  report.by_app = std::move(apps.entries);
  sort_by_ms_descending(report.by_app);
  report.events = merged_events(samples);
  return report;
}

}  // namespace pellakin::desktop::time
