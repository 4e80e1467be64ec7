#pragma once
// What the voice page shows of the user's voices: the saved samples of this account, whether
// another account's are here, the two packs on disk; and the removal of one language's voice.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "desktop/src/voice/clone/clone_state.hpp"
#include "desktop/src/voice/clone/language.hpp"

namespace pellakin::desktop::voice::clone {

struct SavedProfile {
  Language lang = Language::en;
  std::string recorded_at;
  float seconds = 0;
};

struct PackState {
  Language lang = Language::en;
  uint64_t size = 0;
  bool installed = false;
  uint64_t partial = 0;  // the pack's "<file>.part" files on disk
  std::string license;
};

struct CollectedVoiceStatus {
  std::vector<SavedProfile> saved;  // English first
  bool other_account = false;       // a consent not this account's (any, when nobody is signed in)
  std::vector<PackState> packs;     // English, French
};

// Blocking: reads the consents and the pack folders.
CollectedVoiceStatus collect_voice_status(const std::filesystem::path& data_dir, const std::optional<std::string>& user_id);

// The whole answer of the status: `user_id` is taken again by the caller for `signedIn`. The
// recording, progress and error slots are read one at a time; the loaded voice is only tried.
Json voice_profile_status_json(VoiceCloneState& state, const CollectedVoiceStatus& collected, bool signed_in);

// Removes the language's profile folder; a folder that is not there counts as removed.
Status delete_voice_profile(const std::filesystem::path& data_dir, Language lang);

}  // namespace pellakin::desktop::voice::clone
