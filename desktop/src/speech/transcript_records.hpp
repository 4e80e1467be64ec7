#pragma once
// The transcription side process's results as the video jobs read them: a transcript with its
// words and silences, and speaker turns. Times are whole milliseconds from the media's start.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/json.hpp"

namespace pellakin::desktop::speech {

enum class WordKind { word, filler, noise };

struct TranscriptWord {
  std::string text;
  uint64_t start = 0;
  uint64_t end = 0;
  std::optional<float> conf;
  WordKind kind = WordKind::word;
  std::optional<uint32_t> speaker;
};

struct Silence {
  uint64_t start = 0;
  uint64_t end = 0;
};

struct TranscriptJson {
  std::string language;
  std::string engine;
  std::vector<TranscriptWord> words;
  std::vector<Silence> silences;
};

struct SpeakerTurn {
  uint64_t start = 0;
  uint64_t end = 0;
  uint32_t speaker = 0;
};

// null: no transcript; an object (or the array of its fields): the transcript.
Result<std::optional<TranscriptJson>> read_transcript_value(const Json& value);
// null: no turns; an array: the turns in order.
Result<std::optional<std::vector<SpeakerTurn>>> read_turns_value(const Json& value);
// By start, then end; stable.
void sort_speaker_turns(std::vector<SpeakerTurn>& turns);

// A media or speaker run's result line read back ("ok" required, the payload and "error" may be
// null or absent, unknown keys ignored, a repeated key refused).
struct MediaWire {
  bool ok = false;
  std::optional<TranscriptJson> transcript;
  std::optional<std::string> error;
};
struct TurnsWire {
  bool ok = false;
  std::optional<std::vector<SpeakerTurn>> turns;
  std::optional<std::string> error;
};
Result<MediaWire> read_media_wire(std::string_view json_text);
Result<TurnsWire> read_turns_wire(std::string_view json_text);

// A 32-bit float as JSON: the shortest text that reads back to it; null when not finite.
Json f32_json(float value);
Json transcript_json_value(const TranscriptJson& t);
// The media mode's line: {"ok","transcript","error"}; the speaker mode's: {"ok","turns","error"}.
std::string write_media_wire(const Result<TranscriptJson>& outcome);
std::string write_turns_wire(const Result<std::vector<SpeakerTurn>>& outcome);

// A diarizer's segment in seconds.
struct SpeakerSegment {
  float start = 0;
  float end = 0;
  int32_t speaker = 0;
};
// Segments sorted by start as turns in whole milliseconds: unknown speakers and empty segments
// are skipped, and so is a turn that rounds to nothing.
std::vector<SpeakerTurn> segments_to_turns(const std::vector<SpeakerSegment>& segments);

}  // namespace pellakin::desktop::speech
