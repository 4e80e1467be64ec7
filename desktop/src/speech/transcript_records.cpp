#include "desktop/src/speech/transcript_records.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <span>

#include <nlohmann/json.hpp>

#include "base/json/json.hpp"
#include "base/json/json_fields.hpp"
#include "desktop/src/speech/timed_segments.hpp"

namespace pellakin::desktop::speech {
namespace {

namespace fields = json::fields;
using fields::ArrayForm;
using fields::StructReader;

Status read_word_kind(const Json& v, WordKind& out) {
  std::string name;
  if (v.is_string()) {
    name = v.get<std::string>();
  } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
    name = v.begin().key();
  } else {
    return fail(json::invalid_type(v, "enum WordKind"));
  }
  if (name == "word") out = WordKind::word;
  else if (name == "filler") out = WordKind::filler;
  else if (name == "noise") out = WordKind::noise;
  else return failf("unknown variant `{}`, expected one of `word`, `filler`, `noise`", name);
  return {};
}

Status read_word(const Json& v, TranscriptWord& w) {
  // In the array form only the trailing speaker may be left out.
  if (v.is_array() && v.size() < 5)
    return failf("invalid length {}, expected struct TranscriptWord with 6 elements", v.size());
  return StructReader("TranscriptWord", ArrayForm::trailing_defaults)
      .required("text", [&](const Json& x) { return fields::read_text(x, w.text); })
      .required("start", [&](const Json& x) { return fields::read_u64(x, w.start); })
      .required("end", [&](const Json& x) { return fields::read_u64(x, w.end); })
      .optional("conf",
                [&](const Json& x) -> Status {
                  std::optional<double> c;
                  if (auto r = fields::read_opt_f64(x, c); !r) return r;
                  w.conf = c ? std::optional<float>(static_cast<float>(*c)) : std::nullopt;
                  return {};
                })
      .required("kind", [&](const Json& x) { return read_word_kind(x, w.kind); })
      .optional("speaker", [&](const Json& x) { return fields::read_opt_u32(x, w.speaker); })
      .read(v);
}

Status read_silence(const Json& v, Silence& s) {
  return StructReader("Silence", ArrayForm::every_field)
      .required("start", [&](const Json& x) { return fields::read_u64(x, s.start); })
      .required("end", [&](const Json& x) { return fields::read_u64(x, s.end); })
      .read(v);
}

Status read_turn(const Json& v, SpeakerTurn& t) {
  return StructReader("SpeakerTurn", ArrayForm::every_field)
      .required("start", [&](const Json& x) { return fields::read_u64(x, t.start); })
      .required("end", [&](const Json& x) { return fields::read_u64(x, t.end); })
      .required("speaker", [&](const Json& x) { return fields::read_u32(x, t.speaker); })
      .read(v);
}

}  // namespace

Result<std::optional<TranscriptJson>> read_transcript_value(const Json& value) {
  if (value.is_null()) return std::optional<TranscriptJson>();
  TranscriptJson t;
  auto read = StructReader("TranscriptJson", ArrayForm::every_field)
                  .required("language", [&](const Json& x) { return fields::read_text(x, t.language); })
                  .required("engine", [&](const Json& x) { return fields::read_text(x, t.engine); })
                  .required("words", [&](const Json& x) { return fields::read_list(x, t.words, read_word); })
                  .required("silences", [&](const Json& x) { return fields::read_list(x, t.silences, read_silence); })
                  .read(value);
  if (!read) return std::unexpected(read.error());
  return std::optional<TranscriptJson>(std::move(t));
}

Result<std::optional<std::vector<SpeakerTurn>>> read_turns_value(const Json& value) {
  if (value.is_null()) return std::optional<std::vector<SpeakerTurn>>();
  std::vector<SpeakerTurn> turns;
  if (auto r = fields::read_list(value, turns, read_turn); !r) return std::unexpected(r.error());
  return std::optional<std::vector<SpeakerTurn>>(std::move(turns));
}

namespace {
template <class Wire, class Payload, class ReadPayload>
Result<Wire> read_run_wire(std::string_view json_text, const char* key, Payload Wire::*payload, ReadPayload read_payload) {
  auto parsed = json::parse(json_text);
  if (!parsed) return std::unexpected(parsed.error());
  Wire wire;
  auto read = StructReader("Wire")
                  .required("ok", [&](const Json& x) { return fields::read_bool(x, wire.ok); })
                  .optional(key,
                            [&](const Json& x) -> Status {
                              auto value = read_payload(x);
                              if (!value) return std::unexpected(value.error());
                              wire.*payload = std::move(*value);
                              return {};
                            })
                  .optional("error", [&](const Json& x) { return fields::read_opt_text(x, wire.error); })
                  .read(*parsed);
  if (!read) return std::unexpected(read.error());
  return wire;
}
}  // namespace

Result<MediaWire> read_media_wire(std::string_view json_text) {
  return read_run_wire(json_text, "transcript", &MediaWire::transcript, read_transcript_value);
}

Result<TurnsWire> read_turns_wire(std::string_view json_text) {
  return read_run_wire(json_text, "turns", &TurnsWire::turns, read_turns_value);
}

Json f32_json(float value) {
  // Json holds doubles: the double nearest the float's shortest text writes as that same text.
  if (!std::isfinite(value)) return nullptr;
  return std::strtod(json::format_float(value).c_str(), nullptr);
}

Json transcript_json_value(const TranscriptJson& t) {
  Json words = Json::array();
  for (const auto& w : t.words) {
    Json word = Json::object();
    word["text"] = w.text;
    word["start"] = w.start;
    word["end"] = w.end;
    if (w.conf) word["conf"] = f32_json(*w.conf);
    word["kind"] = w.kind == WordKind::word ? "word" : w.kind == WordKind::filler ? "filler" : "noise";
    if (w.speaker) word["speaker"] = *w.speaker;
    words.push_back(std::move(word));
  }
  Json silences = Json::array();
  for (const auto& s : t.silences) silences.push_back(Json{{"start", s.start}, {"end", s.end}});
  Json out = Json::object();
  out["language"] = t.language;
  out["engine"] = t.engine;
  out["words"] = std::move(words);
  out["silences"] = std::move(silences);
  return out;
}

namespace {
template <class T, class Payload>
std::string write_wire(const Result<T>& outcome, const char* key, Payload payload) {
  Json wire = Json::object();
  wire["ok"] = outcome.has_value();
  wire[key] = outcome ? payload(*outcome) : Json(nullptr);
  wire["error"] = outcome ? Json(nullptr) : Json(outcome.error());
  return json::write(wire);
}
}  // namespace

std::string write_media_wire(const Result<TranscriptJson>& outcome) {
  return write_wire(outcome, "transcript", transcript_json_value);
}

std::string write_turns_wire(const Result<std::vector<SpeakerTurn>>& outcome) {
  return write_wire(outcome, "turns", [](const std::vector<SpeakerTurn>& turns) {
    Json list = Json::array();
    for (const auto& t : turns) list.push_back(Json{{"start", t.start}, {"end", t.end}, {"speaker", t.speaker}});
    return list;
  });
}

std::vector<SpeakerTurn> segments_to_turns(const std::vector<SpeakerSegment>& segments) {
  std::vector<TimedSegment> timed;
  timed.reserve(segments.size());
  for (const auto& s : segments) timed.push_back({s.start, s.end, s.speaker});
  std::span<const TimedSegment> rest(timed);
  std::vector<SpeakerTurn> turns;
  while (auto t = next_timed_segment(rest)) turns.push_back({t->start_ms, t->end_ms, static_cast<uint32_t>(t->label)});
  return turns;
}

void sort_speaker_turns(std::vector<SpeakerTurn>& turns) {
  std::stable_sort(turns.begin(), turns.end(), [](const SpeakerTurn& a, const SpeakerTurn& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  });
}

}  // namespace pellakin::desktop::speech
