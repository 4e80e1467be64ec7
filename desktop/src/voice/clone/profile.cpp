#include "desktop/src/voice/clone/profile.hpp"

#include <fmt/format.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "base/fs/files.hpp"
#include "base/fs/regular_file.hpp"
#include "desktop/src/store/load_or_default.hpp"
#include "desktop/src/voice/clone/npy.hpp"
#include "desktop/src/speech/file_download.hpp"
#include "desktop/src/voice/voice_sample.hpp"

namespace pellakin::desktop::voice::clone {
namespace {

constexpr const char* kRecordFirst = "Record your voice first.";
// Far above the longest sample as 32-bit floats.
constexpr uint64_t kSampleFileMaxBytes = 64u << 20;
constexpr const char* kConsentMembers[] = {"text", "at", "user", "lang", "rate", "seconds"};

Result<std::string> consent_string(const Json& v, const char* name) {
  if (!v.is_string()) return std::unexpected(fmt::format("{}: {}", name, json::invalid_type(v, "a string")));
  return v.get<std::string>();
}

Result<Consent> consent_from_values(const Json* values[6]) {
  Consent c;
  auto text = consent_string(*values[0], "text");
  auto at = consent_string(*values[1], "at");
  auto user = consent_string(*values[2], "user");
  auto lang = consent_string(*values[3], "lang");
  for (auto* part : {&text, &at, &user, &lang})
    if (!*part) return std::unexpected(part->error());
  auto parsed = parse_language(*lang);
  if (!parsed) return std::unexpected("lang: unknown variant");
  auto rate = json::as_int64(*values[4]);
  if (!rate || *rate < 0 || *rate > int64_t{UINT32_MAX}) return std::unexpected("rate: expected u32");
  const Json& seconds = *values[5];
  if (!seconds.is_number()) return std::unexpected("seconds: expected f32");
  c.text = std::move(*text);
  c.at = std::move(*at);
  c.user = std::move(*user);
  c.lang = *parsed;
  c.rate = static_cast<uint32_t>(*rate);
  c.seconds = seconds.get<float>();
  return c;
}

std::string json_string(const std::string& text) { return json::write(Json(text)); }

}  // namespace

const std::string& consent_sentence(Language lang) {
  static const std::string en =
      "This is my own voice, and I agree that Corvessa makes a copy of it on this Mac. The copy stays on this "
      "computer and is only used for narration in my own videos. I can delete it at any time from the video editor. "
      "I am reading this sentence out loud so the app can learn how I sound: the way I speak, how fast I talk, and "
      "how my voice rises and falls. Thank you for keeping my voice private and safe.";
  static const std::string fr =
      "Ceci est ma propre voix, et j'accepte que Corvessa en fasse une copie sur ce Mac. Cette copie reste sur cet "
      "ordinateur et sert uniquement \xC3\xA0 la narration de mes propres vid\xC3\xA9os. Je peux la supprimer \xC3\xA0 "
      "tout moment depuis l'\xC3\xA9" "diteur vid\xC3\xA9o. Je lis cette phrase \xC3\xA0 voix haute pour que "
      "l'application apprenne comment je parle : ma fa\xC3\xA7on de parler, mon rythme, et la mani\xC3\xA8re dont ma "
      "voix monte et descend. Merci de garder ma voix priv\xC3\xA9" "e et en s\xC3\xA9" "curit\xC3\xA9.";
  return lang == Language::en ? en : fr;
}

std::filesystem::path voice_profile_dir(const std::filesystem::path& data_dir, Language lang) {
  return data_dir / "voice-profile" / std::string(language_code(lang));
}

Result<Consent> read_consent(const Json& value) {
  const Json* values[6] = {};
  if (value.is_array()) {
    if (value.size() != 6) return std::unexpected(fmt::format("invalid length {}, expected 6 elements", value.size()));
    for (std::size_t i = 0; i < 6; ++i) values[i] = &value[i];
  } else if (value.is_object()) {
    for (std::size_t i = 0; i < 6; ++i) {
      auto it = value.find(kConsentMembers[i]);
      if (it == value.end()) return std::unexpected(fmt::format("missing field `{}`", kConsentMembers[i]));
      values[i] = &*it;
    }
  } else {
    return std::unexpected(json::invalid_type(value, "struct Consent"));
  }
  return consent_from_values(values);
}

std::string consent_text(const Consent& c) {
  // Written by hand only for the float: the shared writer has no 32-bit form.
  return fmt::format("{{\n  \"text\": {},\n  \"at\": {},\n  \"user\": {},\n  \"lang\": \"{}\",\n  \"rate\": {},\n"
                     "  \"seconds\": {}\n}}",
                     json_string(c.text), json_string(c.at), json_string(c.user), language_code(c.lang), c.rate,
                     json::format_float(c.seconds));
}

std::optional<Consent> load_consent(const std::filesystem::path& data_dir, Language lang) {
  std::optional<Consent> consent;
  load_json_or_move_aside(voice_profile_dir(data_dir, lang) / "consent.json", [&](const Json& v) -> Status {
    auto read = read_consent(v);
    if (!read) return std::unexpected(read.error());
    consent = std::move(*read);
    return {};
  });
  // Another language's or another sentence's consent is kept as it is, and not used here.
  if (!consent || consent->lang != lang || consent->text != consent_sentence(lang)) return std::nullopt;
  return consent;
}

Result<VoiceProfile> load_voice_profile(const std::filesystem::path& data_dir, const std::string& user_id,
                                        Language lang) {
  auto consent = load_consent(data_dir, lang);
  if (!consent) return fail(kRecordFirst);
  if (user_id.empty() || consent->user != user_id)
    return fail("The voice on this computer belongs to another account. Delete it and record your own.");
  auto read = fs::read_regular_file_within(voice_profile_dir(data_dir, lang) / "sample.f32", kSampleFileMaxBytes);
  if (!read || !*read) return fail(kRecordFirst);
  const std::string& bytes = **read;
  if (bytes.empty() || bytes.size() % 4 != 0) return fail("Your voice recording is damaged. Record it again.");
  return VoiceProfile{std::move(*consent), decode_f32_le(bytes)};
}

Result<Consent> save_voice_profile(const std::filesystem::path& data_dir, Language lang, const std::string& user_id,
                                   const std::vector<float>& samples, const std::string& at) {
  const auto folder = voice_profile_dir(data_dir, lang);
  for (const auto& dir : {folder.parent_path(), folder})
    if (auto made = speech::create_private_dir(dir); !made) return failf("Could not save your voice: {}", made.error());
  Consent consent{consent_sentence(lang), at, user_id, lang, 24000,
                  static_cast<float>(samples.size()) / 24000.0f};
  std::error_code ignored;
  std::filesystem::remove(folder / "consent.json", ignored);
  std::string bytes(samples.size() * 4, '\0');
  for (std::size_t i = 0; i < samples.size(); ++i) {
    uint32_t bits = 0;
    std::memcpy(&bits, &samples[i], 4);
    for (int b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<char>((bits >> (8 * b)) & 0xff);
  }
  if (auto saved = save_voice_sample_file(folder / "sample.f32", bytes); !saved) return std::unexpected(saved.error());
  if (auto saved = save_voice_sample_file(folder / "consent.json", consent_text(consent)); !saved)
    return std::unexpected(saved.error());
  return consent;
}

}  // namespace pellakin::desktop::voice::clone
