#pragma once
// The user's voice on this computer: per language one sample ("sample.f32", 24 kHz mono floats)
// and the consent the user read aloud when recording it ("consent.json"). A sample is used only
// with an accepted consent of the same account.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "desktop/src/voice/clone/language.hpp"

namespace pellakin::desktop::voice::clone {

struct Consent {
  std::string text;
  std::string at;
  std::string user;
  Language lang = Language::en;
  uint32_t rate = 24000;
  float seconds = 0;
};

struct VoiceProfile {
  Consent consent;
  std::vector<float> samples;
};

const std::string& consent_sentence(Language lang);
std::filesystem::path voice_profile_dir(const std::filesystem::path& data_dir, Language lang);

// The record from its object (unknown members ignored) or its six-element array form.
Result<Consent> read_consent(const Json& value);
// Pretty form, two-space indent, non-ASCII as it is, no final newline.
std::string consent_text(const Consent& consent);

// The language's accepted consent: readable, its own language and the sentence exactly.
std::optional<Consent> load_consent(const std::filesystem::path& data_dir, Language lang);
Result<VoiceProfile> load_voice_profile(const std::filesystem::path& data_dir, const std::string& user_id,
                                        Language lang);
// Replaces the language's profile: consent removed first, then the sample, then the consent.
Result<Consent> save_voice_profile(const std::filesystem::path& data_dir, Language lang, const std::string& user_id,
                                   const std::vector<float>& samples, const std::string& at);

}  // namespace pellakin::desktop::voice::clone
