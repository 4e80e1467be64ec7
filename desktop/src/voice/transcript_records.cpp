#include "desktop/src/voice/transcript_records.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/json/json_fields.hpp"

namespace pellakin::desktop::voice {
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

void sort_speaker_turns(std::vector<SpeakerTurn>& turns) {
  std::stable_sort(turns.begin(), turns.end(), [](const SpeakerTurn& a, const SpeakerTurn& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  });
}

}  // namespace pellakin::desktop::voice
