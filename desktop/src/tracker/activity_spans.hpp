#pragma once
// What the tracker saw but has not written yet: the growing window and presence spans and the
// row versions they produce, which wait in the writer's staging (time/store/staged_activity.hpp).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/src/time/store/staged_activity.hpp"
#include "desktop/src/time/zone_clock.hpp"

namespace pellakin::desktop::tracker {

// The records the time database's writer takes, under the tracker's own names.
using time::FrontSample;
using time::PendingRow;
using time::PendingSysEvent;
using time::PresenceSpan;
using time::StagedActivity;
using time::WindowSpan;
using time::kWindowSpanMaxMs;

struct SpanLog {
  std::vector<PendingRow> pending;
  std::optional<WindowSpan> open_window;
  std::optional<PresenceSpan> open_presence;
  std::shared_ptr<time::SystemClock> zone_source;
  uint64_t next_key = 1;
};

void begin_presence(SpanLog& spans, const std::string& state, std::optional<std::string> cause, int64_t at_ms);
void extend_open_spans(SpanLog& spans, int64_t now_ms);
void close_window_span(SpanLog& spans, int64_t now_ms);
void close_all_spans(SpanLog& spans, int64_t now_ms);
// The wall clock stepped: both open spans end at `last_good_ms` (the time without the step) and
// go on, under new keys, from `now_ms`; what was written before the step stays as it was.
void restart_open_spans(SpanLog& spans, int64_t last_good_ms, int64_t now_ms);
// Opens a window span for a new sample at `now_ms`.
void open_window_span(SpanLog& spans, FrontSample sample, int64_t now_ms);
bool presence_is_active(const SpanLog& spans);

}  // namespace pellakin::desktop::tracker
