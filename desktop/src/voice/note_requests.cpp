#include "desktop/src/voice/note_requests.hpp"

#include <fmt/format.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "base/core/uuid_text.hpp"
#include "base/text/utf8.hpp"
#include "desktop/src/speech/speech_models.hpp"

namespace pellakin::desktop::voice {
namespace {

constexpr size_t kMaxTranscript = 100000;
constexpr size_t kMaxTitle = 200;
constexpr size_t kMaxSummary = 8000;
constexpr size_t kMaxErrorChars = 300;
constexpr uint64_t kMaxDurationS = 43200;

// Present when given and not blank; trimmed.
std::optional<std::string> present(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  auto trimmed = text::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

bool is_engine_label(const std::string& label) {
  if (label.empty() || label.size() > 40) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (!alnum(label[0])) return false;
  for (char c : label)
    if (!alnum(c) && c != ' ' && c != '-' && c != '.' && c != '_') return false;
  return true;
}

}  // namespace

Result<Json> post_voice_transcript(const VoiceNote& note) {
  Json body = Json::object();
  const auto text = std::string(text::trim(note.text));
  if (text.empty()) return std::unexpected(std::string("There is no text to save"));
  if (text::char_count(text) > kMaxTranscript)
    return std::unexpected(fmt::format("A voice note is {} characters at most", kMaxTranscript));
  body["transcript"] = text;
  if (auto title = present(note.title)) {
    if (text::char_count(*title) > kMaxTitle)
      return std::unexpected(fmt::format("The title is {} characters at most", kMaxTitle));
    body["title"] = *title;
  }
  if (auto language = present(note.language)) {
    if (!speech::is_language_tag(*language)) return std::unexpected(std::string("The language must look like fr or en-US"));
    body["language"] = *language;
  }
  if (note.duration_s && std::isfinite(*note.duration_s) && *note.duration_s >= 0) {
    const double rounded = std::round(static_cast<double>(*note.duration_s));
    body["duration_s"] = std::min<uint64_t>(static_cast<uint64_t>(std::min(rounded, 1e18)), kMaxDurationS);
  }
  if (auto engine = present(note.engine)) {
    if (!is_engine_label(*engine)) return std::unexpected(std::string("Unknown engine label"));
    body["engine"] = *engine;
  }
  if (auto project = present(note.project_id)) {
    if (!is_uuid_text(*project)) return std::unexpected(std::string("Pick a project from the list"));
    body["project_id"] = *project;
  }
  if (auto summary = present(note.summary)) {
    if (text::char_count(*summary) > kMaxSummary)
      return std::unexpected(fmt::format("The summary is {} characters at most", kMaxSummary));
    body["summary"] = *summary;
  }
  if (auto scope = present(note.scope)) {
    if (*scope != "public" && *scope != "private") return std::unexpected(std::string("Scope is private or public"));
    body["scope"] = *scope;
  }
  Json request = Json::object();
  request["method"] = "POST";
  request["path"] = "/voice-notes/transcript";
  request["body"] = std::move(body);
  return request;
}

Result<Json> upload_voice_audio(const VoiceNote& note, const std::string& recording_id,
                                const std::optional<std::string>& error) {
  auto id = canonical_uuid(recording_id);
  if (!id) return std::unexpected(std::string("Unknown recording"));
  VoiceNote copy = note;
  copy.text = text::copy_n_chars(text::trim(note.text), kMaxTranscript);
  const bool blank = copy.text.empty();
  if (blank) copy.text = "-";
  auto built = post_voice_transcript(copy);
  if (!built) return built;
  Json body = std::move((*built)["body"]);
  if (blank) {
    body.erase("transcript");
    if (error) {
      auto trimmed = text::trim(*error);
      if (!trimmed.empty()) body["transcription_error"] = text::copy_n_chars(trimmed, kMaxErrorChars);
    }
  }
  body["mime"] = "audio/ogg";
  Json request = Json::object();
  request["method"] = "POST";
  request["path"] = fmt::format("/voice-notes/recordings/{}/finish", *id);
  request["body"] = std::move(body);
  request["recording_id"] = *id;
  return request;
}

}  // namespace pellakin::desktop::voice
