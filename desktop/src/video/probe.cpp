#include "desktop/src/video/probe.hpp"

#include <cmath>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/process/process.hpp"
#include "base/text/utf8.hpp"

namespace pellakin::desktop::video {
namespace {

std::optional<double> read_float_text(std::string_view text) {
  auto t = std::string(text::trim(text));
  if (t.empty()) return std::nullopt;
  char* end = nullptr;
  double v = std::strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size()) return std::nullopt;
  return v;
}

std::optional<double> usable_duration(const Json& v) {
  std::optional<double> d;
  if (v.is_string()) d = read_float_text(v.get_ref<const std::string&>());
  else if (v.is_number()) d = v.get<double>();
  if (d && std::isfinite(*d) && *d >= 0) return d;
  return std::nullopt;
}

std::optional<uint32_t> picture_side(const Json& stream, const char* key) {
  auto it = stream.find(key);
  if (it == stream.end() || !(it->is_number_integer())) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto n = it->get<uint64_t>();
    if (n >= 1 && n <= UINT32_MAX) return static_cast<uint32_t>(n);
    return std::nullopt;
  }
  auto n = it->get<int64_t>();
  if (n >= 1 && n <= int64_t{UINT32_MAX}) return static_cast<uint32_t>(n);
  return std::nullopt;
}

bool codec_is(const Json& stream, const char* kind) {
  auto it = stream.find("codec_type");
  return it != stream.end() && it->is_string() && it->get_ref<const std::string&>() == kind;
}

constexpr std::string_view kProbeRefused = "ffprobe could not read this file: ";

}  // namespace

bool probe_refused_file(std::string_view error) { return error.starts_with(kProbeRefused); }

Result<Json> ffprobe_json(const std::filesystem::path& ffprobe, const std::filesystem::path& file) {
  process::Command cmd(ffprobe.string());
  cmd.args({"-v", "error", "-print_format", "json", "-show_format", "-show_streams", file.string()});
  cmd.std_in(process::Stdio::null);
  auto out = process::run(std::move(cmd));
  if (!out) {
    // The starter names the program first; the user sees the system's text alone.
    std::string why = out.error();
    if (auto prefix = ffprobe.string() + ": "; why.starts_with(prefix)) why.erase(0, prefix.size());
    return failf("could not run ffprobe: {}", why);
  }
  if (!out->status.success())
    return failf("{}{}", kProbeRefused, text_tail(text::lossy_utf8(out->err), 300));
  auto report = json::parse(out->out);
  if (!report) return failf("ffprobe gave unreadable output: {}", report.error());
  return std::move(*report);
}

std::optional<double> picture_end(const Json& report) {
  if (!report.is_object()) return std::nullopt;
  auto streams = report.find("streams");
  if (streams == report.end() || !streams->is_array()) return std::nullopt;
  for (const auto& stream : *streams) {
    if (!stream.is_object() || !codec_is(stream, "video")) continue;
    auto d = stream.find("duration");
    if (d == stream.end() || !d->is_string()) return std::nullopt;
    auto seconds = usable_duration(*d);
    if (!seconds || *seconds <= 0) return std::nullopt;
    return seconds;
  }
  return std::nullopt;
}

std::optional<double> parse_frame_rate(std::string_view text) {
  auto slash = text.find('/');
  auto num = read_float_text(text.substr(0, slash));
  auto den = slash == std::string_view::npos ? std::optional<double>(1.0) : read_float_text(text.substr(slash + 1));
  if (!num || !den) return std::nullopt;
  if (!std::isfinite(*num) || !std::isfinite(*den) || *num <= 0 || *den <= 0) return std::nullopt;
  return std::round(*num / *den * 1000.0) / 1000.0;
}

ProbeFacts parse_probe(const Json& report) {
  ProbeFacts facts;
  const Json* streams = nullptr;
  if (report.is_object())
    if (auto it = report.find("streams"); it != report.end() && it->is_array()) streams = &*it;
  std::optional<double> duration;
  if (report.is_object())
    if (auto format = report.find("format"); format != report.end() && format->is_object())
      if (auto d = format->find("duration"); d != format->end()) duration = usable_duration(*d);
  if (!duration && streams)
    for (const auto& stream : *streams)
      if (stream.is_object())
        if (auto d = stream.find("duration"); d != stream.end())
          if (auto v = usable_duration(*d); v && (!duration || *v > *duration)) duration = v;
  facts.duration_seconds = duration.value_or(0);
  if (!streams) return facts;
  for (const auto& stream : *streams)
    if (stream.is_object() && codec_is(stream, "audio")) facts.has_audio = true;
  for (const auto& stream : *streams) {
    if (!stream.is_object() || !codec_is(stream, "video")) continue;
    auto rate = [&](const char* key) -> std::optional<double> {
      auto it = stream.find(key);
      if (it == stream.end() || !it->is_string()) return std::nullopt;
      return parse_frame_rate(it->get_ref<const std::string&>());
    };
    facts.fps = rate("avg_frame_rate");
    if (!facts.fps) facts.fps = rate("r_frame_rate");
    facts.width = picture_side(stream, "width");
    facts.height = picture_side(stream, "height");
    break;
  }
  return facts;
}

Json media_info_record(const std::string& media_id, const MediaEntry& entry, Json report) {
  auto facts = parse_probe(report);
  Json out = Json::object();
  out["mediaId"] = media_id;
  out["name"] = entry.name;
  out["sha256"] = entry.sha256;
  out["sizeBytes"] = entry.size_bytes;
  out["durationSeconds"] = std::isfinite(facts.duration_seconds) ? Json(facts.duration_seconds) : Json(nullptr);
  out["hasAudio"] = facts.has_audio;
  out["fps"] = facts.fps && std::isfinite(*facts.fps) ? Json(*facts.fps) : Json(nullptr);
  out["width"] = facts.width ? Json(*facts.width) : Json(nullptr);
  out["height"] = facts.height ? Json(*facts.height) : Json(nullptr);
  out["probe"] = std::move(report);
  return out;
}

std::string text_tail(std::string_view text, std::size_t n) {
  auto trimmed = text::trim(text);
  // Count back n code points from the end.
  std::size_t at = trimmed.size(), kept = 0;
  while (at > 0 && kept < n) {
    --at;
    while (at > 0 && (static_cast<unsigned char>(trimmed[at]) & 0xC0) == 0x80) --at;
    ++kept;
  }
  return std::string(trimmed.substr(at));
}

}  // namespace pellakin::desktop::video
