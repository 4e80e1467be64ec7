#pragma once
// One session line into at most one timed event and its usage records, carrying the facts later
// lines inherit in the file's state.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/agents/ingest_batch.hpp"

namespace pellakin::desktop::agents {

struct IngestCounters {
  uint64_t lines_seen = 0;
  uint64_t lines_skipped = 0;
  uint64_t bad_lines = 0;
  std::vector<uint64_t> bad_line_numbers;  // at most 20
  std::map<std::string, uint64_t> unknown_keys;
};

struct ParsedLine {
  AgentEvent event;
  std::vector<AgentUsageRecord> usage;
};

// `line_number` is the line's number in this read, for the bad-line list.
std::optional<ParsedLine> agent_session_parser(std::string_view line, SessionSource source, bool main_file,
                                               SessionState& state, IngestCounters& counters, uint64_t line_number);

// The last path component without its extension ("" when none; ".x" and ".." stay as they are).
std::string file_stem_text(std::string_view path);

}  // namespace pellakin::desktop::agents
