#include "desktop/src/tracker/activity_spans.hpp"

#include <algorithm>

#include "desktop/src/time/split_points.hpp"

namespace pellakin::desktop::tracker {
namespace {

time::ZoneSetting span_log_zone(const SpanLog& spans) {
  return spans.zone_source ? clock_zone_snapshot(*spans.zone_source) : time::ZoneSetting::fixed(0);
}

// Grows `span` to `now`, cutting it at split points (and, for windows, at one hour): every cut
// appends a final version and continues under a new key.
template <class Span>
void grow_span(SpanLog& spans, Span& span, int64_t now, const time::ZoneSetting& zone, bool hour_limit) {
  if (span.end_ms >= now) return;
  for (;;) {
    int64_t split = next_split_ms(span.start_ms, zone);
    if (hour_limit) split = std::min(split, span.start_ms + kWindowSpanMaxMs);
    if (now < split) break;
    Span closed = span;
    closed.end_ms = split;
    closed.open = false;
    spans.pending.emplace_back(std::move(closed));
    span.key = spans.next_key++;
    span.start_ms = split;
    span.end_ms = split;
    span.open = true;
  }
  span.end_ms = now;
  spans.pending.emplace_back(span);
}


}  // namespace

void extend_open_spans(SpanLog& spans, int64_t now_ms) {
  const auto zone = span_log_zone(spans);
  if (spans.open_window) grow_span(spans, *spans.open_window, now_ms, zone, true);
  if (spans.open_presence) grow_span(spans, *spans.open_presence, now_ms, zone, false);
}

void close_window_span(SpanLog& spans, int64_t now_ms) {
  if (!spans.open_window) return;
  if (spans.open_window->end_ms < now_ms) extend_open_spans(spans, now_ms);
  WindowSpan closed = std::move(*spans.open_window);
  spans.open_window.reset();
  closed.end_ms = std::max(closed.start_ms, now_ms);
  closed.open = false;
  spans.pending.emplace_back(std::move(closed));
}

void close_all_spans(SpanLog& spans, int64_t now_ms) {
  extend_open_spans(spans, now_ms);
  close_window_span(spans, now_ms);
  if (spans.open_presence) {
    PresenceSpan closed = std::move(*spans.open_presence);
    spans.open_presence.reset();
    closed.end_ms = std::max(closed.start_ms, now_ms);
    closed.open = false;
    spans.pending.emplace_back(std::move(closed));
  }
}

void begin_presence(SpanLog& spans, const std::string& state, std::optional<std::string> cause, int64_t at_ms) {
  if (spans.open_presence && spans.open_presence->state == state) return;
  int64_t at = at_ms;
  if (spans.open_presence) at = std::max(at, spans.open_presence->start_ms);
  if (spans.open_window) at = std::max(at, spans.open_window->start_ms);
  if (state != "active") close_window_span(spans, at);
  if (spans.open_presence) {
    PresenceSpan closed = std::move(*spans.open_presence);
    closed.end_ms = at;
    closed.open = false;
    spans.pending.emplace_back(std::move(closed));
  }
  PresenceSpan next{state, std::move(cause), spans.next_key++, at, at, true};
  spans.pending.emplace_back(next);
  spans.open_presence = std::move(next);
}

namespace {

template <class Span>
void restart_span(SpanLog& spans, std::optional<Span>& open, int64_t now_ms) {
  if (!open) return;
  Span closed = *open;
  closed.open = false;
  spans.pending.emplace_back(std::move(closed));
  open->key = spans.next_key++;
  open->start_ms = now_ms;
  open->end_ms = now_ms;
  open->open = true;
  spans.pending.emplace_back(*open);
}

}  // namespace

void restart_open_spans(SpanLog& spans, int64_t last_good_ms, int64_t now_ms) {
  extend_open_spans(spans, last_good_ms);
  restart_span(spans, spans.open_window, now_ms);
  restart_span(spans, spans.open_presence, now_ms);
}

void open_window_span(SpanLog& spans, FrontSample sample, int64_t now_ms) {
  WindowSpan span{std::move(sample), spans.next_key++, now_ms, now_ms, true};
  spans.pending.emplace_back(span);
  spans.open_window = std::move(span);
}

bool presence_is_active(const SpanLog& spans) {
  return spans.open_presence && spans.open_presence->state == "active";
}

}  // namespace pellakin::desktop::tracker
