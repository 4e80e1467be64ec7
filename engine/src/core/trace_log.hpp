#pragma once
// The trace log: one compact JSON line per notable event in `trace.log` of the data folder,
// rotated at 5 MiB to trace.log.1 .. trace.log.3. The writer, the reader and the clearing all
// hold the engine state's trace-file lock for their file work, so none of them ever sees a
// half-rotated set of files.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"

namespace pellakin::core {

struct Core;

struct TraceLine {
  int64_t at = 0;
  std::string kind;
  std::optional<std::string> agent_id;
  std::string detail;
  bool operator==(const TraceLine&) const = default;
};

inline constexpr uint64_t trace_rotate_bytes = 5242880;
inline constexpr std::size_t trace_detail_max_bytes = 300;

// n = 0 gives trace.log, 1 to 3 its rotated copies.
std::filesystem::path trace_log_path(const std::filesystem::path& data_dir, int n);

// The detail as it is written: secrets masked, white space runs made one space, file paths
// replaced by "<path>", cut to 300 bytes at a character boundary.
std::string prepare_trace_detail(std::string_view detail);

// {"at":..,"kind":..,"agentId":..,"detail":..} without a line end.
std::string trace_line_json(const TraceLine& line);

// One line, or nothing when the text is not a trace line (see trace_log.cpp for the rules).
std::optional<TraceLine> parse_trace_line(std::string_view line);

// Appends one line while tracing is on; never fails towards its caller.
void write_trace_line(Core& core, std::string_view kind, std::optional<std::string_view> agent_id,
                      std::string_view detail);

// The newest lines, newest first: limit clamped to 1..1000, 200 when absent.
Result<std::vector<TraceLine>> read_trace_lines(Core& core, std::optional<int64_t> limit);
// The reply text of the read_trace command: a JSON array of the lines.
std::string trace_lines_reply(const std::vector<TraceLine>& lines);
// Removes trace.log and its rotated copies; a missing file is skipped.
Status clear_trace_files(Core& core);

}  // namespace pellakin::core
