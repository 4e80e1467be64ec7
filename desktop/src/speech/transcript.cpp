#include "desktop/src/speech/transcript.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/json/json.hpp"
#include "desktop/src/speech/transcript_records.hpp"

namespace pellakin::desktop::speech {
namespace {

Result<const Json*> wire_member(const Json& object, const char* key, bool required) {
  auto it = object.find(key);
  if (it == object.end()) {
    if (required) return std::unexpected(fmt::format("missing field `{}`", key));
    return nullptr;
  }
  return &*it;
}

Result<std::string> wire_string(const Json& object, const char* key) {
  auto v = wire_member(object, key, true);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_string()) return std::unexpected(json::invalid_type(**v, "a string"));
  return (*v)->get<std::string>();
}

Result<std::optional<std::string>> wire_optional_string(const Json& object, const char* key) {
  auto v = wire_member(object, key, false);
  if (!v) return std::unexpected(v.error());
  if (!*v || (*v)->is_null()) return std::optional<std::string>();
  if (!(*v)->is_string()) return std::unexpected(json::invalid_type(**v, "a string"));
  return std::optional<std::string>((*v)->get<std::string>());
}

Result<Transcript> read_transcript(const Json& j) {
  if (!j.is_object()) return std::unexpected(json::invalid_type(j, "struct Transcript"));
  Transcript t;
  auto text = wire_string(j, "text");
  if (!text) return std::unexpected(text.error());
  t.text = std::move(*text);
  auto language = wire_optional_string(j, "language");
  if (!language) return std::unexpected(language.error());
  t.language = std::move(*language);
  auto engine = wire_string(j, "engine");
  if (!engine) return std::unexpected(engine.error());
  t.engine = std::move(*engine);
  auto audio = wire_member(j, "audio_s", true);
  if (!audio) return std::unexpected(audio.error());
  if (!(*audio)->is_number()) return std::unexpected(json::invalid_type(**audio, "f32"));
  t.audio_s = (*audio)->get<float>();
  auto elapsed = wire_member(j, "elapsed_ms", true);
  if (!elapsed) return std::unexpected(elapsed.error());
  if (!(*elapsed)->is_number_unsigned()) return std::unexpected(json::invalid_type(**elapsed, "u64"));
  t.elapsed_ms = (*elapsed)->get<uint64_t>();
  return t;
}

}  // namespace

std::string write_transcript_wire(const Result<Transcript>& outcome) {
  Json wire = Json::object();
  wire["ok"] = outcome.has_value();
  if (outcome) {
    const auto& t = *outcome;
    Json transcript = Json::object();
    transcript["text"] = t.text;
    transcript["language"] = t.language ? Json(*t.language) : Json(nullptr);
    transcript["engine"] = t.engine;
    transcript["audio_s"] = f32_json(t.audio_s);
    transcript["elapsed_ms"] = t.elapsed_ms;
    wire["transcript"] = std::move(transcript);
    wire["error"] = nullptr;
  } else {
    wire["transcript"] = nullptr;
    wire["error"] = outcome.error();
  }
  return json::write(wire);
}

Result<TranscriptWire> read_transcript_wire(std::string_view json_text) {
  auto parsed = json::parse(json_text);
  if (!parsed) return std::unexpected(parsed.error());
  const Json& j = *parsed;
  if (!j.is_object()) return std::unexpected(json::invalid_type(j, "struct Wire"));
  TranscriptWire wire;
  auto ok = wire_member(j, "ok", true);
  if (!ok) return std::unexpected(ok.error());
  if (!(*ok)->is_boolean()) return std::unexpected(json::invalid_type(**ok, "a boolean"));
  wire.ok = (*ok)->get<bool>();
  auto payload = wire_member(j, "transcript", false);
  if (*payload && !(*payload)->is_null()) {
    auto t = read_transcript(**payload);
    if (!t) return std::unexpected(t.error());
    wire.transcript = std::move(*t);
  }
  auto error = wire_optional_string(j, "error");
  if (!error) return std::unexpected(error.error());
  wire.error = std::move(*error);
  return wire;
}

}  // namespace pellakin::desktop::speech
