#include "desktop/src/tracker/agent_ingest/agent_spans.hpp"

#include <algorithm>
#include <limits>
#include <sqlite3.h>

#include "desktop/src/agents/span_words.hpp"
#include "desktop/src/time/split_points.hpp"
#include "desktop/src/tracker/sync_helpers.hpp"

namespace pellakin::desktop::tracker {
namespace {

constexpr int64_t kSpanGapMs = 300'000;
constexpr int64_t kSpanLongestMs = 3'600'000;

sqlite::Error span_column_error(int col, const char* what) {
  return sqlite::Error{SQLITE_MISMATCH, "agent_span column " + std::to_string(col) + ": " + what};
}

}  // namespace

std::vector<AgentSpan> build_spans(const std::vector<agents::AgentEvent>& events, const time::ZoneSetting& zone) {
  auto sorted = cap_event_texts(events);
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.at_ms < b.at_ms; });
  std::vector<AgentSpan> out;
  std::optional<AgentSpan> open;
  int64_t limit = 0, prev = 0;
  for (const auto& e : sorted) {
    if (open) {
      const bool joins = e.at_ms - prev <= kSpanGapMs && e.at_ms - open->start_ms <= kSpanLongestMs &&
                         e.at_ms < limit &&
                         (e.at_ms == open->start_ms || (e.cwd == open->cwd && e.git_branch == open->git_branch));
      if (joins) {
        open->ev.push_back(static_cast<uint32_t>((e.at_ms - open->start_ms) * 4 + (e.kind & 3)));
        open->end_ms = e.at_ms;
        prev = e.at_ms;
        continue;
      }
      out.push_back(std::move(*open));
    }
    AgentSpan span;
    span.start_ms = span.end_ms = e.at_ms;
    span.tz_off_min = time::zone_offset_minutes(zone, e.at_ms);
    span.local_day = static_cast<int32_t>(time::local_day_from_ms(e.at_ms, span.tz_off_min));
    span.cwd = e.cwd;
    span.git_branch = e.git_branch;
    span.ev = {static_cast<uint32_t>(e.kind & 3)};
    limit = next_split_ms(e.at_ms, zone);
    prev = e.at_ms;
    open = std::move(span);
  }
  if (open) out.push_back(std::move(*open));
  return out;
}

std::string ev_blob(const std::vector<uint32_t>& words) {
  std::string out;
  out.reserve(words.size() * 4);
  for (uint32_t w : words)
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((w >> (8 * i)) & 0xFF));
  return out;
}

sqlite::Result<AgentSpan> read_span_row(const sqlite::Statement& row) {
  sqlite3_stmt* st = row.raw();
  for (int col = 0; col < 4; ++col)
    if (sqlite3_column_type(st, col) != SQLITE_INTEGER) return std::unexpected(span_column_error(col, "not an integer"));
  AgentSpan span;
  span.start_ms = row.int64(0);
  span.end_ms = row.int64(1);
  const int64_t off = row.int64(2), day = row.int64(3);
  constexpr int64_t lo = std::numeric_limits<int32_t>::min(), hi = std::numeric_limits<int32_t>::max();
  if (off < lo || off > hi || day < lo || day > hi)
    return std::unexpected(span_column_error(off < lo || off > hi ? 2 : 3, "out of range"));
  span.tz_off_min = static_cast<int32_t>(off);
  span.local_day = static_cast<int32_t>(day);
  for (int col : {4, 5}) {
    const int type = sqlite3_column_type(st, col);
    if (type != SQLITE_NULL && type != SQLITE_TEXT) return std::unexpected(span_column_error(col, "not a text"));
  }
  span.cwd = row.opt_text(4);
  span.git_branch = row.opt_text(5);
  if (sqlite3_column_type(st, 6) != SQLITE_BLOB) return std::unexpected(span_column_error(6, "not a blob"));
  span.ev = agents::decode_span_events(row.blob(6));
  return span;
}

std::vector<agents::AgentEvent> span_events(const AgentSpan& span) {
  std::vector<agents::AgentEvent> out;
  out.reserve(span.ev.size());
  for (uint32_t w : span.ev)
    out.push_back({span.cwd, span.git_branch, span.start_ms + agents::span_word_offset_ms(w), agents::span_word_kind(w)});
  return out;
}

std::vector<agents::AgentEvent> all_span_events(const std::vector<AgentSpan>& spans) {
  std::vector<agents::AgentEvent> out;
  for (const auto& s : spans) {
    auto events = span_events(s);
    out.insert(out.end(), events.begin(), events.end());
  }
  return out;
}

}  // namespace pellakin::desktop::tracker
