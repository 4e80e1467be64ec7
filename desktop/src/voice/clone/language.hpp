#pragma once
// The two languages a voice is kept and spoken in, written "en" and "fr"; English comes first
// wherever both are listed.
#include <optional>
#include <string_view>

namespace pellakin::desktop::voice::clone {

enum class Language { en, fr };

inline constexpr Language kLanguages[] = {Language::en, Language::fr};

inline std::string_view language_code(Language lang) { return lang == Language::en ? "en" : "fr"; }
inline std::string_view language_name(Language lang) { return lang == Language::en ? "English" : "French"; }
inline std::optional<Language> parse_language(std::string_view text) {
  if (text == "en") return Language::en;
  if (text == "fr") return Language::fr;
  return std::nullopt;
}

}  // namespace pellakin::desktop::voice::clone
