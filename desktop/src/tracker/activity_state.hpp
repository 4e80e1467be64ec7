#pragma once
// The in-memory activity the tracker holds exactly while tracking is on: the sampler's inputs,
// the idle judgement and the spans not yet written.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "desktop/src/platform/tracker_platform.hpp"
#include "desktop/src/time/text_map.hpp"
#include "desktop/src/time/user_rules.hpp"
#include "desktop/src/tracker/activity_spans.hpp"
#include "desktop/src/tracker/distraction_watch.hpp"
#include "desktop/src/tracker/front_tab_reads.hpp"

namespace pellakin::desktop::tracker {

inline constexpr double kDefaultIdleThresholdS = 180;

struct ActivityState {
  SpanLog spans;
  DistractionWatch watch;
  std::vector<std::string> banking_hosts;
  std::string home_folder;
  std::unordered_map<std::string, std::string> capture_modes;  // bundle id -> capture mode
  time::UserRules user_rules;
  time::TextMap<std::string> app_categories;
  std::set<std::string> consented_browsers;
  GrantCache grant_cache;  // filled with ask false only
  // Set by a sample whose browser has not granted yet: when its answer is asked again.
  std::optional<uint64_t> grant_recheck_due_ms;
  bool documents_consent = false;
  double idle_threshold_s = kDefaultIdleThresholdS;
  bool has_idle_source = false;
  bool accessibility_trusted = false;
  uint32_t sample_counter = 0;
  bool locked = false;
  bool asleep = false;
  bool paused = false;
};

// The meta value "idle_threshold_s": a plain decimal number (sign, digits, fraction, exponent)
// or infinity / not-a-number, nothing around it; 180 otherwise; then held to 60..900.
double parse_idle_threshold(const std::optional<std::string>& text);

}  // namespace pellakin::desktop::tracker
