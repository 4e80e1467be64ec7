#pragma once
// The report of one local day: tracked and focus time, time per class, project and app, and the
// runs of like samples, condensed from the day's attributed window events. No I/O of its own.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "desktop/src/time/category.hpp"
#include "desktop/src/time/project_index.hpp"

namespace pellakin::desktop::time {

// One attributed window event.
struct TimelineSample {
  std::string app;
  std::string bundle_id;
  std::optional<std::string> project;
  std::optional<std::string> site;
  int64_t start_ms = 0;
  int64_t end_ms = 0;  // exclusive
  ActivityClass activity = ActivityClass::other;
};

struct ClassTotal {
  ActivityClass activity = ActivityClass::other;
  int64_t ms = 0;
};

struct ProjectTotal {
  std::string project;  // display name
  std::string key;
  int64_t ms = 0;
};

struct AppTotal {
  std::string app;
  std::string bundle_id;  // of the app's latest sample
  int64_t ms = 0;
  ActivityClass activity = ActivityClass::other;  // of the app's latest sample
};

// A run of like samples; its length includes the short gaps it merged.
struct ReportEvent {
  std::string app;
  std::string bundle_id;
  std::optional<std::string> site;
  std::optional<std::string> project;
  int64_t start_ms = 0;
  int64_t end_ms = 0;
  ActivityClass activity = ActivityClass::other;
};

struct DayReport {
  std::vector<ClassTotal> by_class;
  std::vector<ProjectTotal> by_project;
  std::vector<AppTotal> by_app;
  std::vector<ReportEvent> events;
  int64_t tracked_ms = 0;
  int64_t focus_ms = 0;
};

// The sample cut to [range_start, range_end), or none when nothing of it is left.
std::optional<TimelineSample> clip_sample(const TimelineSample& sample, int64_t range_start_ms, int64_t range_end_ms);

DayReport build_day_report(const std::vector<TimelineSample>& samples, int64_t range_start_ms, int64_t range_end_ms,
                           const ProjectIndex& index);

}  // namespace pellakin::desktop::time
