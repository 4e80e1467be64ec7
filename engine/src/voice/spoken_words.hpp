#pragma once
// The assistant's text rules for what it hears: one normal form for matching, the command word
// tables, the wake-name finder and the guesses of the conversation's language.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text/near_names.hpp"

namespace pellakin::voice {

enum class SpokenLanguage : uint8_t { English = 0, French = 1, Spanish = 2, German = 3, Unknown = 4 };

struct WakeMatch {
  std::string name;  // normalised
  std::string rest;  // as received
  bool operator==(const WakeMatch&) const = default;
};

extern const std::vector<std::string_view> kYesWords;
extern const std::vector<std::string_view> kNoWords;
extern const std::vector<std::string_view> kConfirmWords;

// Lower case, accents of Latin-1 folded, apostrophes dropped, everything but letters and digits
// a space, single spaces.
std::string normalize_speech(std::string_view text);
std::vector<std::string> speech_words(std::string_view text);
// The words with the position of the received (white-space separated) word each came from.
std::vector<std::pair<size_t, std::string>> indexed_speech_words(std::string_view text);
using text::edit_distance;
// A heard text within the tolerance of an expected one: one edit for five characters or more.
bool fuzzy_matches(std::string_view heard, std::string_view expected);
bool contains_word(std::string_view text, std::string_view phrase);
bool contains_any_word(std::string_view text, const std::vector<std::string_view>& phrases);
std::string strip_fillers(std::string_view text);
bool is_stop_phrase(std::string_view text);
std::optional<WakeMatch> find_wake_name(std::string_view transcript, const std::vector<std::string>& wake_names);
std::set<std::string> spoken_phrases(const std::vector<std::string>& phrases, const std::vector<std::string>& heard);
SpokenLanguage detect_language(std::string_view text);
SpokenLanguage locale_language(std::string_view value);
// The owner's preferred language, worked out once per process; never Unknown.
SpokenLanguage system_language();
// The rule of system_language over given environment values (LC_ALL, LC_MESSAGES, LANG) and the
// output of the language-list program (none: it could not be started).
SpokenLanguage system_language_from(const std::vector<std::optional<std::string>>& environment,
                                    const std::optional<std::string>& language_list);
std::string controls_to_spaces(std::string_view text);
std::string_view trim_closing_marks(std::string_view text);
std::optional<char32_t> last_char_among(std::string_view text, char32_t a, char32_t b);
size_t word_count(std::string_view normalised);

}  // namespace pellakin::voice
