#include "desktop/src/speech/transcript_records.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <span>

#include <nlohmann/json.hpp>

#include "base/json/json.hpp"
#include "base/json/json_fields.hpp"
#include "base/record/record_fields.hpp"
#include "desktop/src/speech/timed_segments.hpp"

namespace pellakin::desktop::speech {
namespace {

namespace fields = json::fields;
using fields::ArrayForm;
using record::Field;

// A word's kind is its name, or a one-key map of the name to null.
Result<WordKind> read_word_kind(const Json& v) {
  std::string name;
  if (v.is_string()) {
    name = v.get<std::string>();
  } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
    name = v.begin().key();
  } else {
    return fail(json::invalid_type(v, "enum WordKind"));
  }
  if (name == "word") return WordKind::word;
  if (name == "filler") return WordKind::filler;
  if (name == "noise") return WordKind::noise;
  return failf("unknown variant `{}`, expected one of `word`, `filler`, `noise`", name);
}
Json word_kind_json(const TranscriptWord& w) {
  return w.kind == WordKind::word ? "word" : w.kind == WordKind::filler ? "filler" : "noise";
}

// Any number, kept as the float nearest it; null is none.
Result<std::optional<float>> read_conf(const Json& v) {
  std::optional<double> c;
  if (auto r = fields::read_opt_f64(v, c); !r) return std::unexpected(r.error());
  return c ? std::optional<float>(static_cast<float>(*c)) : std::nullopt;
}
Json conf_json(const TranscriptWord& w) { return w.conf ? f32_json(*w.conf) : Json(nullptr); }

// An absent confidence and speaker are left out.
constexpr Field<TranscriptWord> word_fields[] = {
    Field<TranscriptWord>{"text", &TranscriptWord::text}.must(),
    Field<TranscriptWord>{"start", &TranscriptWord::start}.must(),
    Field<TranscriptWord>{"end", &TranscriptWord::end}.must(),
    Field<TranscriptWord>{"conf", &conf_json}.or_left_out().read_with(record::reads<&TranscriptWord::conf, read_conf>),
    Field<TranscriptWord>{"kind", &word_kind_json}.read_with(record::reads<&TranscriptWord::kind, read_word_kind>).must(),
    Field<TranscriptWord>{"speaker", &TranscriptWord::speaker}.or_left_out(),
};

Result<std::vector<TranscriptWord>> read_words(const Json& v) {
  std::vector<TranscriptWord> words;
  auto read = fields::read_list(v, words, [](const Json& e, TranscriptWord& w) -> Status {
    // In the array form only the trailing speaker may be left out.
    if (e.is_array() && e.size() < 5)
      return failf("invalid length {}, expected struct TranscriptWord with 6 elements", e.size());
    return record::json_reader<TranscriptWord>("TranscriptWord", w, word_fields, ArrayForm::trailing_defaults).read(e);
  });
  if (!read) return std::unexpected(read.error());
  return words;
}
Json words_json(const TranscriptJson& t) { return record::list_to_json<TranscriptWord>(t.words, word_fields); }

constexpr Field<Silence> silence_fields[] = {Field<Silence>{"start", &Silence::start}.must(),
                                             Field<Silence>{"end", &Silence::end}.must()};
Result<std::vector<Silence>> read_silences(const Json& v) {
  return record::read_records<Silence>("Silence", v, silence_fields, ArrayForm::every_field);
}
Json silences_json(const TranscriptJson& t) { return record::list_to_json<Silence>(t.silences, silence_fields); }

constexpr Field<SpeakerTurn> turn_fields[] = {Field<SpeakerTurn>{"start", &SpeakerTurn::start}.must(),
                                              Field<SpeakerTurn>{"end", &SpeakerTurn::end}.must(),
                                              Field<SpeakerTurn>{"speaker", &SpeakerTurn::speaker}.must()};

constexpr Field<TranscriptJson> transcript_fields[] = {
    Field<TranscriptJson>{"language", &TranscriptJson::language}.must(),
    Field<TranscriptJson>{"engine", &TranscriptJson::engine}.must(),
    Field<TranscriptJson>{"words", &words_json}.read_with(record::reads<&TranscriptJson::words, read_words>).must(),
    Field<TranscriptJson>{"silences", &silences_json}
        .read_with(record::reads<&TranscriptJson::silences, read_silences>)
        .must(),
};

}  // namespace

Result<std::optional<TranscriptJson>> read_transcript_value(const Json& value) {
  if (value.is_null()) return std::optional<TranscriptJson>();
  auto t = record::read_record<TranscriptJson>("TranscriptJson", value, transcript_fields, ArrayForm::every_field);
  if (!t) return std::unexpected(t.error());
  return std::optional<TranscriptJson>(std::move(*t));
}

Result<std::optional<std::vector<SpeakerTurn>>> read_turns_value(const Json& value) {
  if (value.is_null()) return std::optional<std::vector<SpeakerTurn>>();
  auto turns = record::read_records<SpeakerTurn>("SpeakerTurn", value, turn_fields, ArrayForm::every_field);
  if (!turns) return std::unexpected(turns.error());
  return std::optional<std::vector<SpeakerTurn>>(std::move(*turns));
}

namespace {
// A run's result line: "ok", its payload (null or absent: none) and "error".
constexpr Field<MediaWire> media_wire_fields[] = {
    Field<MediaWire>{"ok", &MediaWire::ok}.must(),
    record::read_by<&MediaWire::transcript, read_transcript_value>("transcript"),
    {"error", &MediaWire::error},
};
constexpr Field<TurnsWire> turns_wire_fields[] = {
    Field<TurnsWire>{"ok", &TurnsWire::ok}.must(),
    record::read_by<&TurnsWire::turns, read_turns_value>("turns"),
    {"error", &TurnsWire::error},
};

template <class Wire>
Result<Wire> read_run_wire(std::string_view json_text, std::span<const Field<Wire>> fields) {
  auto parsed = json::parse(json_text);
  if (!parsed) return std::unexpected(parsed.error());
  return record::read_record<Wire>("Wire", *parsed, fields);
}
}  // namespace

Result<MediaWire> read_media_wire(std::string_view json_text) {
  return read_run_wire<MediaWire>(json_text, media_wire_fields);
}

Result<TurnsWire> read_turns_wire(std::string_view json_text) {
  return read_run_wire<TurnsWire>(json_text, turns_wire_fields);
}

Json f32_json(float value) {
  // Json holds doubles: the double nearest the float's shortest text writes as that same text.
  if (!std::isfinite(value)) return nullptr;
  return std::strtod(json::format_float(value).c_str(), nullptr);
}

Json transcript_json_value(const TranscriptJson& t) { return record::to_json<TranscriptJson>(t, transcript_fields); }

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
    return record::list_to_json<SpeakerTurn>(turns, turn_fields);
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
