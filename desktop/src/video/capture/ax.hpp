#pragma once
// The accessibility watcher of a tutorial recording ("cv-tutorial-ax"): what each click hit, and
// where text stood on screen and for how long, read through the platform's accessibility tree.
// Private windows (window_privacy) and secure fields are never read.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.hpp"
#include "desktop/src/platform/ax_tree.hpp"
#include "desktop/src/video/capture/recording_log.hpp"

namespace pellakin::desktop::video::capture {

// The tree's records are the platform's (platform/ax_tree.hpp): its back ends fill them.
using platform::AxFocus;
using platform::AxFrame;
using platform::AxHit;
using platform::AxNode;
using platform::AxOwner;
using platform::AxTree;

struct AxBudget {
  uint64_t interval_ms = 0;
  uint64_t nodes = 0;
  uint64_t time_ms = 0;
  bool operator==(const AxBudget&) const = default;
};
inline constexpr AxBudget kAxTierA{1000, 5000, 250};
inline constexpr AxBudget kAxTierB{2000, 2000, 200};
inline constexpr AxBudget kAxTierC{5000, 1000, 150};
inline constexpr AxBudget kAxTierD{15000, 500, 100};

struct AxRegion {
  std::string role;
  std::string text;
  uint64_t from = 0;
  uint64_t to = 0;
  AxFrame box;
  bool secure = false;
};
struct AxSample {
  uint64_t t = 0;
  bool thin = true;
  double cover = 0;
};
struct AxTarget {
  std::string name;
  uint64_t t = 0;
  std::string role;
};

struct AxContext {
  std::optional<uint64_t> previous_sample;
  std::vector<AxRegion> regions;
  std::vector<std::size_t> visible;
  std::vector<AxSample> samples;
  std::vector<AxTarget> targets;
  std::size_t text_chars = 0;
};

// What the watcher keeps for the whole recording besides its result.
struct AxWatcher {
  AxContext context;
  std::map<std::string, AxBudget> tiers;  // by the application's title
  std::optional<uint64_t> handled_click;
  uint64_t next_sample = 0;  // recording-clock ms
  int32_t own_pid = 0;
};

std::string clean_label(std::string_view text, std::size_t n);
std::optional<AxFrame> normalize_rect(const AxFrame& frame, const CaptureRect& rect);
bool is_secure_element(std::string_view role, std::string_view subrole);

struct AxWalkRecord {
  std::string role;
  std::string label;
  AxFrame frame;
  bool secure = false;
  bool has_chars = false;
};
struct AxWalk {
  std::vector<AxWalkRecord> records;
  bool incomplete = false;
  bool time_limited = false;
  uint64_t duration_ms = 0;
};
AxWalk walk_ax_window(AxNode& window, const AxBudget& budget, const RecordingClock& clock);
AxBudget next_ax_tier(const AxBudget& current, const AxWalk& walk);
bool ax_sample_is_thin(const AxWalk& walk, std::string_view app_title, std::string_view window_title);

// One click (log time, point normalised to `rect`) turned into a target when it hit a control.
void record_click_target(AxWatcher& watcher, AxTree& tree, uint64_t click_t, double x, double y, const CaptureRect& rect);
// One sample at log time `t`; `clock` gives the recording clock (walk timing, next sample time).
void take_ax_sample(AxWatcher& watcher, AxTree& tree, uint64_t t, const CaptureRect& rect, const RecordingClock& clock);

using AxSleep = std::function<void(std::chrono::milliseconds)>;

// The body of "cv-tutorial-ax": 50 ms passes until `stop` reads true.
AxContext inspect_focused_window(std::shared_ptr<RecordingLog> log, RecordingClock clock,
                                 std::shared_ptr<std::atomic<bool>> stop, AxTree& tree, const AxSleep& sleep);

// {"regions":[…],"samples":[…],"targets":[…]} as the recording's metadata holds them.
Json ax_context_json(const AxContext& context);

}  // namespace pellakin::desktop::video::capture
