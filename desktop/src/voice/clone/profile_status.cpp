#include "desktop/src/voice/clone/profile_status.hpp"

#include <cmath>
#include <fmt/format.h>

#include "desktop/src/voice/clone/packs.hpp"
#include "desktop/src/voice/clone/profile.hpp"

namespace pellakin::desktop::voice::clone {
namespace {

constexpr const char* kCredit = "Pocket TTS by Kyutai, CC-BY-4.0";
constexpr int kMaxSampleSeconds = 40;

// A 32-bit value widened to double precision; not finite is null.
Json widened(float value) { return std::isfinite(value) ? Json(static_cast<double>(value)) : Json(nullptr); }

}  // namespace

CollectedVoiceStatus collect_voice_status(const std::filesystem::path& data_dir, const std::optional<std::string>& user_id) {
  CollectedVoiceStatus out;
  for (Language lang : {Language::en, Language::fr}) {
    auto consent = load_consent(data_dir, lang);
    if (!consent) continue;
    if (!user_id || user_id->empty() || *user_id != consent->user) {
      out.other_account = true;
      continue;
    }
    out.saved.push_back({lang, consent->at, consent->seconds});
  }
  for (const auto& pack : voice_pack_catalogue()) {
    PackState s;
    s.lang = pack.lang;
    s.size = pack.total_bytes();
    s.installed = voice_pack_installed(data_dir, pack);
    s.license = pack.licence;
    const auto folder = speech::models_dir(data_dir, pack.id);
    for (const auto& f : pack.files) {
      std::error_code ec;
      if (auto n = std::filesystem::file_size(folder / (f.name + ".part"), ec); !ec) s.partial += n;
    }
    out.packs.push_back(std::move(s));
  }
  return out;
}

Json voice_profile_status_json(VoiceCloneState& state, const CollectedVoiceStatus& collected, bool signed_in) {
  Json recording(nullptr);
  {
    std::lock_guard lock(state.recording_mutex);
    if (state.recording) {
      const auto& recorder = state.recording->recorder;
      const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(VoiceClock::now() - recorder.started);
      const float seconds = static_cast<float>(elapsed.count() / 1000000000) +
                            static_cast<float>(elapsed.count() % 1000000000) / 1e9f;
      recording = Json{{"lang", language_code(state.recording->lang)},
                       {"seconds", widened(seconds)},
                       {"level", widened(recorder.live_level())},
                       {"capped", recorder.has_ended()}};
    }
  }
  Json loaded(nullptr);
  if (std::unique_lock lock(state.slot->mutex, std::try_to_lock); lock.owns_lock() && state.slot->voice)
    loaded = language_code(state.slot->voice->lang);

  Json saved = Json::array();
  for (const auto& p : collected.saved)
    saved.push_back(Json{{"lang", language_code(p.lang)}, {"recordedAt", p.recorded_at}, {"seconds", widened(p.seconds)}});
  Json packs = Json::array();
  for (const auto& p : collected.packs)
    packs.push_back(Json{{"lang", language_code(p.lang)},
                         {"size", p.size},
                         {"installed", p.installed},
                         {"partial", p.partial},
                         {"license", p.license}});
  Json downloading(nullptr);
  {
    std::lock_guard lock(state.progress_mutex);
    if (state.progress)
      downloading = Json{{"model", state.progress->pack},
                         {"done", state.progress->done},
                         {"total", state.progress->total},
                         {"file", state.progress->file}};
  }
  Json error(nullptr);
  {
    std::lock_guard lock(state.error_mutex);
    if (state.last_error) error = *state.last_error;
  }
  return Json{{"recording", std::move(recording)},
              {"loaded", std::move(loaded)},
              {"signedIn", signed_in},
              {"consent", Json{{"en", consent_sentence(Language::en)}, {"fr", consent_sentence(Language::fr)}}},
              {"profile", Json{{"saved", std::move(saved)}, {"otherAccount", collected.other_account}}},
              {"packs", std::move(packs)},
              {"downloading", std::move(downloading)},
              {"credit", kCredit},
              {"error", std::move(error)},
              {"minSeconds", 20.0},
              {"maxSeconds", kMaxSampleSeconds}};
}

Status delete_voice_profile(const std::filesystem::path& data_dir, Language lang) {
  std::error_code ec;
  std::filesystem::remove_all(voice_profile_dir(data_dir, lang), ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return failf("Could not delete your voice: {}", ec.message());
  return {};
}

}  // namespace pellakin::desktop::voice::clone
