#include "desktop/src/voice/draft.hpp"

#include <cmath>
#include <nlohmann/json.hpp>

#include "base/fs/files.hpp"
#include "desktop/src/store/load_or_default.hpp"

namespace pellakin::desktop::voice {
namespace {

std::optional<std::string> optional_text(const Json& v, const char* key, bool& bad) {
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) bad = true;
  return bad ? std::nullopt : std::optional(it->get<std::string>());
}

}  // namespace

Json draft_json(const Draft& d) {
  Json out = Json::object();
  out["text"] = d.text;
  out["language"] = d.language ? Json(*d.language) : Json(nullptr);
  out["engine"] = d.engine;
  // The float's own shortest text, not its widened double's digits.
  out["duration_s"] = std::isfinite(d.duration_s) ? Json(std::stod(json::format_float(d.duration_s))) : Json(nullptr);
  out["elapsed_ms"] = d.elapsed_ms;
  out["recording_id"] = d.recording_id ? Json(*d.recording_id) : Json(nullptr);
  return out;
}

namespace {

std::optional<Draft> read_draft_value(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  auto text_it = v.find("text");
  auto engine = v.find("engine");
  auto duration = v.find("duration_s");
  auto elapsed = v.find("elapsed_ms");
  if (text_it == v.end() || !text_it->is_string() || engine == v.end() || !engine->is_string() ||
      duration == v.end() || !duration->is_number() || elapsed == v.end() || !elapsed->is_number_unsigned())
    return std::nullopt;
  Draft d;
  bool bad = false;
  d.text = text_it->get<std::string>();
  d.engine = engine->get<std::string>();
  d.duration_s = static_cast<float>(duration->get<double>());
  d.elapsed_ms = elapsed->get<uint64_t>();
  d.language = optional_text(v, "language", bad);
  d.recording_id = optional_text(v, "recording_id", bad);
  if (bad) return std::nullopt;
  return d;
}

}  // namespace

std::optional<Draft> load_voice_draft(const std::filesystem::path& data_dir) {
  std::optional<Draft> draft;
  load_json_or_move_aside(data_dir / "voice_draft.json", [&](const Json& v) -> Status {
    draft = read_draft_value(v);
    if (!draft) return fail("not a voice draft");
    return {};
  });
  return draft;
}

Status write_voice_draft(const std::filesystem::path& data_dir, const std::optional<Draft>& draft) {
  const auto path = data_dir / "voice_draft.json";
  if (!draft) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return {};
  }
  return fs::write_state_file(path, json::write_pretty(draft_json(*draft)));
}

}  // namespace pellakin::desktop::voice
