#include "desktop/src/video/stills.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <optional>

#include "base/text/utf8.hpp"
#include "desktop/src/video/ffmpeg_run.hpp"
#include "desktop/src/video/probe.hpp"

namespace pellakin::desktop::video {
namespace {

void add_span(std::vector<StillSpan>& spans, StillSpan span) {
  if (spans.empty() || span.start > spans.back().end) spans.push_back(span);
  else spans.back().end = std::max(spans.back().end, span.end);
}

}  // namespace

uint64_t ms_from_seconds(double seconds) {
  const double ms = std::round(std::max(seconds, 0.0) * 1000.0);
  if (!(ms < 18446744073709551616.0)) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(ms);
}

std::vector<StillSpan> still_spans_from_log(std::string_view log, double duration_seconds) {
  std::vector<StillSpan> spans;
  // The start of the freeze still open, when `is_open` (a flag and a number, not an optional:
  // GCC 12 saw the optional's value read while unset, where it never is).
  bool is_open = false;
  uint64_t open = 0;
  std::size_t at = 0;
  while (at <= log.size()) {
    auto nl = log.find('\n', at);
    if (nl == std::string_view::npos) nl = log.size();
    const auto line = log.substr(at, nl - at);
    at = nl + 1;
    if (auto start = number_after_marker(line, "lavfi.freezedetect.freeze_start:")) {
      open = ms_from_seconds(*start);
      is_open = true;
    } else if (auto end = number_after_marker(line, "lavfi.freezedetect.freeze_end:")) {
      if (!is_open) continue;
      const uint64_t end_ms = ms_from_seconds(*end);
      if (end_ms > open) add_span(spans, {open, end_ms});
      is_open = false;
    }
  }
  if (is_open && duration_seconds > 0 && std::isfinite(duration_seconds)) {
    const uint64_t end_ms = ms_from_seconds(duration_seconds);
    if (end_ms > open) add_span(spans, {open, end_ms});
  }
  return spans;
}

Result<StillScan> still_task(const ToolPaths& tools, const std::filesystem::path& media) {
  auto report = ffprobe_json(tools.ffprobe, media);
  if (!report) return std::unexpected(report.error());
  const double duration = parse_probe(*report).duration_seconds;
  process::Command command(tools.ffmpeg.string());
  command.args({"-nostdin", "-hide_banner", "-loglevel", "info", "-nostats", "-i", media.string(), "-map", "0:v:0",
                "-an", "-sn", "-vf", fmt::format("fps={},scale={}:-2,freezedetect=n={}:d={}", 4, 640, "0.0003", 1),
                "-f", "null", "-"});
  auto ran = process::run(std::move(command));
  if (!ran) return fail(could_not_run_ffmpeg(tools.ffmpeg, ran.error()));
  const auto log = text::lossy_utf8(ran->err);
  if (!ran->status.success()) return failf("ffmpeg could not check the picture: {}", text_tail(log, 400));
  return StillScan{still_spans_from_log(log, duration), duration};
}

}  // namespace pellakin::desktop::video
