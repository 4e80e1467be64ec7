#pragma once
// Agent activity as spans: runs of one file's events close in time, inside one local day, under
// one folder and branch, each event kept as one 32-bit word (offset from the start x 4 + kind).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/sqlite/sqlite.hpp"
#include "desktop/src/agents/agent_event.hpp"
#include "desktop/src/time/timemath.hpp"

namespace pellakin::desktop::tracker {

struct AgentSpan {
  int64_t start_ms = 0;
  int64_t end_ms = 0;
  int32_t tz_off_min = 0;
  int32_t local_day = 0;
  std::optional<std::string> cwd;
  std::optional<std::string> git_branch;
  std::vector<uint32_t> ev;
};

// Spans in time order; events in any order (equal times keep their order).
std::vector<AgentSpan> build_spans(const std::vector<agents::AgentEvent>& events, const time::ZoneSetting& zone);

// The words as stored: 4 bytes each, little-endian.
std::string ev_blob(const std::vector<uint32_t>& words);
// Columns start_ms, end_ms, tz_off_min, local_day, cwd, git_branch, ev; trailing partial words dropped.
sqlite::Result<AgentSpan> read_span_row(const sqlite::Statement& row);
// The span's events, each with the span's folder and branch.
std::vector<agents::AgentEvent> span_events(const AgentSpan& span);
std::vector<agents::AgentEvent> all_span_events(const std::vector<AgentSpan>& spans);

}  // namespace pellakin::desktop::tracker
