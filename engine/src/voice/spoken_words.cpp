#include "engine/src/voice/spoken_words.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>

#include "base/process/process.hpp"
#include "base/text/char_class.hpp"
#include "base/text/utf8.hpp"

namespace pellakin::voice {

namespace {

constexpr std::array<std::string_view, 6> kFillerWords = {"please", "now", "svp", "stp", "sil te plait",
                                                          "sil vous plait"};
constexpr std::array<std::string_view, 18> kStopPhrases = {
    "stop",       "cancel",  "abort",       "stop everything", "stop it", "stop that",
    "stop now",   "arrete",  "arrete tout", "arrete toi",      "stoppe",  "stop tout",
    "annule",     "annuler", "annule tout", "ca suffit",       "tais toi", "halt"};
constexpr std::array<std::string_view, 6> kGreetingWords = {"hey", "hi", "hello", "ok", "okay", "salut"};

const std::vector<std::string_view> kEnglishMarkers = {"the", "and",  "is", "are",  "to",   "of",   "it",  "you",
                                                       "my",  "please", "open", "can", "with", "for", "that", "this",
                                                       "what", "how", "me", "on",  "do",  "i",   "your"};
const std::vector<std::string_view> kFrenchMarkers = {"le",   "la",  "les", "une",  "des",  "et",   "est",
                                                      "je",   "tu",  "mon", "ma",   "mes",  "ouvre", "peux",
                                                      "pour", "avec", "dans", "que", "qui", "ce",  "cette",
                                                      "sur",  "pas", "moi", "du",   "il"};
const std::vector<std::string_view> kSpanishMarkers = {"el",  "los",  "las", "una",    "y",      "es",   "que",
                                                       "mi",  "por",  "para", "con",   "abre",   "puedes", "hola",
                                                       "quiero", "esto", "del", "tu", "gracias", "favor"};
const std::vector<std::string_view> kGermanMarkers = {"der", "die",  "das",  "und",  "ist",    "ich", "mein",
                                                      "mit", "fur",  "nicht", "ein", "eine",   "auf", "offne",
                                                      "bitte", "kannst", "du", "zu", "den", "dem"};

char32_t fold_latin1(char32_t cp) {
  if (cp >= 0xE0 && cp <= 0xE5) return U'a';
  if (cp == 0xE7) return U'c';
  if (cp >= 0xE8 && cp <= 0xEB) return U'e';
  if (cp >= 0xEC && cp <= 0xEF) return U'i';
  if (cp == 0xF1) return U'n';
  if (cp >= 0xF2 && cp <= 0xF6) return U'o';
  if (cp >= 0xF9 && cp <= 0xFC) return U'u';
  if (cp == 0xFF) return U'y';
  return cp;
}

std::vector<std::string_view> split_white(std::string_view s) {
  std::vector<std::string_view> out;
  size_t pos = 0, start = std::string_view::npos;
  while (pos < s.size()) {
    size_t at = pos;
    char32_t cp = text::next_code_point(s, pos);
    if (text::is_unicode_space(cp)) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::string join(const std::vector<std::string_view>& parts) {
  std::string out;
  for (auto p : parts) {
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

bool is_trim_mark(char32_t cp) { return cp == U',' || cp == U'-' || cp == U':'; }

std::string_view trim_marks(std::string_view s) {
  while (true) {
    std::string_view t = text::trim(s);
    while (!t.empty() && is_trim_mark(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
    while (!t.empty() && is_trim_mark(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
    if (t.size() == s.size()) return t;
    s = t;
  }
}

}  // namespace

const std::vector<std::string_view> kYesWords = {"yes",  "yeah",  "yep",     "ok",    "okay",     "allow",
                                                 "go ahead", "do it", "sure", "oui",  "ouais",    "dac",
                                                 "daccord", "d accord", "vas y", "allez y", "fais le", "autorise",
                                                 "ja",   "si",    "vale",    "hazlo", "sim"};
const std::vector<std::string_view> kNoWords = {"no",     "nope", "deny", "dont",  "cancel", "non",   "annule",
                                                "refuse", "nein", "nao",  "stop",  "never",  "pas ca", "negative"};
const std::vector<std::string_view> kConfirmWords = {"confirm",    "confirme",   "confirmer", "confirmo",
                                                     "confirma",   "bestatige",  "bestatigen", "conferma"};

std::string normalize_speech(std::string_view input) {
  const std::string lower = text::to_lower(input);
  std::string spaced;
  spaced.reserve(lower.size());
  for (size_t pos = 0; pos < lower.size();) {
    char32_t cp = text::next_code_point(lower, pos);
    if (cp == U'\'' || cp == 0x2019) continue;
    cp = fold_latin1(cp);
    if (cp < 0x80) {
      const bool keep = (cp >= U'a' && cp <= U'z') || (cp >= U'A' && cp <= U'Z') || (cp >= U'0' && cp <= U'9');
      spaced += keep ? static_cast<char>(cp) : ' ';
    } else if (text::is_letter_or_digit(cp)) {
      text::append_code_point(spaced, cp);
    } else {
      spaced += ' ';
    }
  }
  return join(split_white(spaced));
}

std::vector<std::pair<size_t, std::string>> indexed_speech_words(std::string_view input) {
  std::vector<std::pair<size_t, std::string>> out;
  auto pieces = split_white(input);
  for (size_t i = 0; i < pieces.size(); ++i) {
    std::string word = normalize_speech(pieces[i]);
    if (!word.empty()) out.emplace_back(i, std::move(word));
  }
  return out;
}

std::vector<std::string> speech_words(std::string_view input) {
  std::vector<std::string> out;
  for (auto& [pos, word] : indexed_speech_words(input)) out.push_back(std::move(word));
  return out;
}

bool fuzzy_matches(std::string_view heard, std::string_view expected) {
  const size_t tolerance = text::char_count(expected) > 4 ? 1 : 0;
  return edit_distance(heard, expected) <= tolerance;
}

size_t word_count(std::string_view normalised) { return split_white(normalised).size(); }

bool contains_word(std::string_view text, std::string_view phrase) {
  std::string hay = " " + std::string(text) + " ";
  std::string needle = " " + std::string(phrase) + " ";
  return hay.find(needle) != std::string::npos;
}

bool contains_any_word(std::string_view text, const std::vector<std::string_view>& phrases) {
  return std::any_of(phrases.begin(), phrases.end(), [&](std::string_view p) { return contains_word(text, p); });
}

std::string strip_fillers(std::string_view input) {
  std::string current(input);
  for (auto filler : kFillerWords) {
    std::string padded = " " + current + " ";
    const std::string needle = " " + std::string(filler) + " ";
    std::string out;
    size_t pos = 0;
    while (true) {
      size_t at = padded.find(needle, pos);
      if (at == std::string::npos) break;
      out.append(padded, pos, at - pos);
      out += ' ';
      pos = at + needle.size();
    }
    out.append(padded, pos);
    current = join(split_white(out));
  }
  return current;
}

bool is_stop_phrase(std::string_view input) {
  if (word_count(input) > 3) return false;
  return std::find(kStopPhrases.begin(), kStopPhrases.end(), input) != kStopPhrases.end();
}

std::optional<WakeMatch> find_wake_name(std::string_view transcript, const std::vector<std::string>& wake_names) {
  const auto tokens = indexed_speech_words(transcript);
  const auto received = split_white(transcript);
  for (const auto& configured : wake_names) {
    const std::string name = normalize_speech(configured);
    if (name.empty()) continue;
    const size_t k = word_count(name);
    for (size_t start = 0; start < 3 && start < tokens.size() && start + k <= tokens.size(); ++start) {
      std::string joined;
      for (size_t i = start; i < start + k; ++i) {
        if (i > start) joined += ' ';
        joined += tokens[i].second;
      }
      if (!fuzzy_matches(joined, name)) continue;
      const size_t first = tokens[start].first;
      const size_t last = tokens[start + k - 1].first;
      size_t cut = first;
      if (first > 0) {
        const std::string before = normalize_speech(received[first - 1]);
        const bool greeting = std::find(kGreetingWords.begin(), kGreetingWords.end(), before) != kGreetingWords.end();
        const bool has_token = std::any_of(tokens.begin(), tokens.end(), [&](const auto& t) { return t.first == first - 1; });
        if (greeting && has_token) cut = first - 1;
      }
      std::vector<std::string_view> rest;
      for (size_t i = 0; i < received.size(); ++i) {
        if (i < cut || i > last) rest.push_back(received[i]);
      }
      const std::string joined_rest = join(rest);
      return WakeMatch{name, std::string(trim_marks(joined_rest))};
    }
  }
  return std::nullopt;
}

std::set<std::string> spoken_phrases(const std::vector<std::string>& phrases, const std::vector<std::string>& heard) {
  std::set<std::string> said;
  for (const auto& phrase : phrases) {
    const std::string normal = normalize_speech(phrase);
    auto words = split_white(normal);
    if (words.empty()) continue;
    const bool all = std::all_of(words.begin(), words.end(), [&](std::string_view w) {
      return std::any_of(heard.begin(), heard.end(), [&](const std::string& h) { return fuzzy_matches(h, w); });
    });
    if (all) said.insert(phrase);
  }
  return said;
}

SpokenLanguage detect_language(std::string_view input) {
  const std::string normal = normalize_speech(input);
  const auto words = split_white(normal);
  const std::array<const std::vector<std::string_view>*, 4> lists = {&kEnglishMarkers, &kFrenchMarkers,
                                                                      &kSpanishMarkers, &kGermanMarkers};
  std::array<std::pair<int, SpokenLanguage>, 4> counts{};
  for (size_t i = 0; i < 4; ++i) {
    int n = 0;
    for (auto w : words) n += std::find(lists[i]->begin(), lists[i]->end(), w) != lists[i]->end() ? 1 : 0;
    counts[i] = {n, static_cast<SpokenLanguage>(i)};
  }
  std::stable_sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  if (counts[0].first == 0 || counts[1].first == counts[0].first) return SpokenLanguage::Unknown;
  return counts[0].second;
}

SpokenLanguage locale_language(std::string_view value) {
  std::string_view v = text::trim(value);
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  const std::string lower = text::to_lower(v);
  if (lower.size() < 2) return SpokenLanguage::Unknown;
  if (lower.size() > 2 && (static_cast<unsigned char>(lower[2]) & 0xC0) == 0x80) return SpokenLanguage::Unknown;
  const std::string_view two = std::string_view(lower).substr(0, 2);
  if (two == "en") return SpokenLanguage::English;
  if (two == "fr") return SpokenLanguage::French;
  if (two == "es") return SpokenLanguage::Spanish;
  if (two == "de") return SpokenLanguage::German;
  return SpokenLanguage::Unknown;
}

SpokenLanguage system_language_from(const std::vector<std::optional<std::string>>& environment,
                                    const std::optional<std::string>& language_list) {
  for (const auto& value : environment) {
    if (!value || !text::is_valid_utf8(*value)) continue;
    if (auto l = locale_language(*value); l != SpokenLanguage::Unknown) return l;
  }
  if (!language_list) return SpokenLanguage::English;
  const std::string out = text::lossy_utf8(*language_list);
  size_t pos = 0;
  while (pos <= out.size()) {
    size_t end = out.find('\n', pos);
    std::string_view line = std::string_view(out).substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto strip = [](char c) { return c == '(' || c == ')' || c == ',' || c == '"' || c == ' '; };
    while (!line.empty() && strip(line.front())) line.remove_prefix(1);
    while (!line.empty() && strip(line.back())) line.remove_suffix(1);
    if (!line.empty()) {
      auto l = locale_language(line);
      return l == SpokenLanguage::Unknown ? SpokenLanguage::English : l;
    }
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return SpokenLanguage::English;
}

SpokenLanguage system_language() {
  static std::once_flag once;
  static SpokenLanguage answer = SpokenLanguage::English;
  std::call_once(once, [] {
    std::vector<std::optional<std::string>> environment;
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
      const char* v = std::getenv(name);
      environment.push_back(v ? std::optional<std::string>(v) : std::nullopt);
    }
    std::optional<std::string> list;
    const bool from_environment = std::any_of(environment.begin(), environment.end(), [](const auto& v) {
      return v && text::is_valid_utf8(*v) && locale_language(*v) != SpokenLanguage::Unknown;
    });
    if (!from_environment) {
      process::Command command("/usr/bin/defaults");
      command.args({"read", "-g", "AppleLanguages"}).std_in(process::Stdio::null);
      process::RunOptions options;
      options.timeout = std::chrono::seconds(5);
      if (auto ran = process::run(std::move(command), options)) list = ran->out;
    }
    answer = system_language_from(environment, list);
  });
  return answer;
}

std::string controls_to_spaces(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (size_t pos = 0; pos < input.size();) {
    size_t at = pos;
    char32_t cp = text::next_code_point(input, pos);
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F))
      out += ' ';
    else
      out.append(input, at, pos - at);
  }
  return out;
}

std::string_view trim_closing_marks(std::string_view input) {
  while (!input.empty()) {
    size_t start = input.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(input[start]) & 0xC0) == 0x80) --start;
    size_t pos = start;
    char32_t cp = text::next_code_point(input, pos);
    const bool mark = text::is_unicode_space(cp) || cp == U'"' || cp == U'\'' || cp == U')' || cp == 0x201D || cp == 0xBB;
    if (!mark) break;
    input = input.substr(0, start);
  }
  return input;
}

std::optional<char32_t> last_char_among(std::string_view input, char32_t a, char32_t b) {
  if (input.empty()) return std::nullopt;
  size_t start = input.size() - 1;
  while (start > 0 && (static_cast<unsigned char>(input[start]) & 0xC0) == 0x80) --start;
  char32_t cp = text::next_code_point(input, start);
  if (cp == a || cp == b) return cp;
  return std::nullopt;
}

}  // namespace pellakin::voice
