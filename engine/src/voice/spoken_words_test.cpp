#include "engine/src/voice/spoken_words.hpp"

#include <gtest/gtest.h>

#include "engine/src/voice/reply_speech.hpp"

namespace pellakin::voice {
namespace {

TEST(SpokenWords, NormalFormStopPhrasesAndLanguages) {
  const std::pair<const char*, const char*> normal[] = {
      {"D\u2019accord !", "daccord"}, {"\u00C7a suffit.", "ca suffit"}, {"Tais-toi", "tais toi"}, {"", ""},
      {"  \u00C9T\u00C9   \u00F8l  ", "ete \u00F8l"}, {"a\u00F7b", "a b"}};
  for (const auto& [in, out] : normal) EXPECT_EQ(normalize_speech(in), out) << in;

  EXPECT_EQ(strip_fillers("please stop"), "stop");
  EXPECT_TRUE(is_stop_phrase(strip_fillers(normalize_speech("please stop"))));
  EXPECT_FALSE(is_stop_phrase(strip_fillers(normalize_speech("stop the music"))));
  EXPECT_EQ(strip_fillers("stop everything now"), "stop everything");
  EXPECT_TRUE(is_stop_phrase("stop everything"));

  EXPECT_EQ(detect_language("je veux le rapport"), SpokenLanguage::French);
  EXPECT_EQ(detect_language("ok"), SpokenLanguage::Unknown);
  EXPECT_EQ(detect_language("the le"), SpokenLanguage::Unknown);
  EXPECT_EQ(detect_language("what time is it"), SpokenLanguage::English);

  EXPECT_EQ(locale_language("en_US.UTF-8"), SpokenLanguage::English);
  EXPECT_EQ(locale_language("fr-CA"), SpokenLanguage::French);
  EXPECT_EQ(locale_language("C"), SpokenLanguage::Unknown);
  EXPECT_EQ(locale_language("pt-BR"), SpokenLanguage::Unknown);
  // LC_ALL, LC_MESSAGES and LANG in that order; the first known language wins.
  EXPECT_EQ(system_language_from({std::string("C"), std::nullopt, std::string("de_DE.UTF-8")}, std::nullopt),
            SpokenLanguage::German);
  EXPECT_EQ(system_language_from({std::string("fr_FR"), std::string("es_ES"), std::string("de_DE")}, std::nullopt),
            SpokenLanguage::French);
  EXPECT_EQ(system_language_from({std::nullopt, std::nullopt, std::nullopt}, std::string("(\n    \"pt-BR\",\n    en\n)\n")),
            SpokenLanguage::English);
  EXPECT_EQ(system_language_from({std::nullopt, std::nullopt, std::nullopt}, std::string("(\r\n  \"es-ES\"\r\n)")),
            SpokenLanguage::Spanish);
  EXPECT_EQ(system_language_from({std::nullopt, std::nullopt, std::nullopt}, std::nullopt), SpokenLanguage::English);
}

TEST(SpokenWords, WakeNamesAreFoundFuzzilyWithinTheFirstThreeWords) {
  const std::vector<std::string> jarvis = {"Jarvis"};
  EXPECT_EQ(find_wake_name("Hey Jarvis, open Safari.", jarvis), (WakeMatch{"jarvis", "open Safari."}));
  EXPECT_EQ(find_wake_name("Jarvis", jarvis), (WakeMatch{"jarvis", ""}));
  EXPECT_EQ(find_wake_name("Jervis play music", jarvis), (WakeMatch{"jarvis", "play music"}));
  EXPECT_EQ(find_wake_name("can you please jarvis open", jarvis), std::nullopt);
  EXPECT_EQ(find_wake_name("Mac, stop", {"Max"}), std::nullopt);
  EXPECT_EQ(find_wake_name("max stop", {"Max"}), (WakeMatch{"max", "stop"}));
  EXPECT_EQ(find_wake_name("ok hey computer wake up", {"hey computer"}), (WakeMatch{"hey computer", "wake up"}));

  EXPECT_EQ(edit_distance("jarvis", "jervis"), 1u);
  EXPECT_EQ(edit_distance("\u00E9t\u00E9", "ete"), 2u);  // code points, not bytes
  EXPECT_EQ(spoken_phrases({"Jarvis", "Friday", "jarvis"}, speech_words("jervis and friday")).size(), 3u);
  EXPECT_EQ(spoken_phrases({"Max"}, speech_words("mac")).size(), 0u);

  EXPECT_EQ(trim_closing_marks("Shall I?\u201D) "), "Shall I?");
  EXPECT_EQ(last_char_among("Vraiment\uFF1F", U'?', U'\uFF1F'), U'\uFF1F');
  EXPECT_EQ(last_char_among("Done.", U'?', U'\uFF1F'), std::nullopt);
}

TEST(ReplySpeech, MarkdownBecomesSpeakableText) {
  const std::pair<std::string, std::string> cases[] = {
      {"## Result\n- **Build** passed, see [the log](log.txt)\n```\nmake all\n```\n", "Result Build passed, see the log"},
      {"Open https://example.com/a?b=c now", "Open a link now"},
      {"| a | b |\n|---|:-:|\n| 1 | 2 |", "a b 1 2"},
      {"An unclosed [draft", "An unclosed draft"},
      {"> quoted\r\n+ item", "quoted item"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(speakable_text(in), out) << in;

  std::string long_words;
  while (long_words.size() < 900) long_words += "words, ";
  const std::string cut = speakable_text(long_words);
  ASSERT_TRUE(cut.ends_with(" and more in the chat")) << cut;
  EXPECT_LE(cut.size() - std::string(" and more in the chat").size(), 600u);
  EXPECT_EQ(cut.find(", and more"), std::string::npos);  // the trailing comma went
  EXPECT_EQ(speakable_text(cut), cut);

  const std::string solid(601, 'x');
  EXPECT_EQ(speakable_text(solid), std::string(600, 'x') + " and more in the chat");
  EXPECT_EQ(speakable_text(speakable_text(solid)), speakable_text(solid));

  EXPECT_EQ(narrate_computer_action("open", "Safari"), "Opening Safari");
  EXPECT_EQ(narrate_computer_action("click", ""), "Click");
  EXPECT_EQ(narrate_computer_action("type", "hello\nworld"), "Type: hello world");
  EXPECT_EQ(narrate_computer_action("drag", "x"), std::nullopt);
  EXPECT_EQ(narrate_computer_action(std::nullopt, "x"), std::nullopt);
}

}  // namespace
}  // namespace pellakin::voice
