#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "desktop/src/speech/transcript_records.hpp"

namespace pellakin::desktop::speech {
namespace {

std::string read_error(const char* text) {
  auto v = read_transcript_value(Json::parse(text));
  return v ? "read" : v.error();
}

TEST(TranscriptRecords, WordsSilencesAndTurnsReadByTheRecordRules) {
  auto t = read_transcript_value(Json::parse(R"({"language":"en","engine":"whisper","extra":{"x":1},
      "words":[{"text":"um","start":0,"end":300,"kind":"filler","unknown":[1]},
               {"text":"hi","start":300,"end":500,"conf":0.5,"kind":{"word":null},"speaker":2},
               ["there",500,700,null,"noise"]],
      "silences":[{"start":700,"end":900},[900,1000]]})"));
  ASSERT_TRUE(t) << t.error();
  ASSERT_TRUE(*t);
  const auto& words = (*t)->words;
  ASSERT_EQ(words.size(), 3u);
  EXPECT_EQ(words[0].kind, WordKind::filler);
  EXPECT_FALSE(words[0].conf);
  EXPECT_FALSE(words[0].speaker);
  EXPECT_EQ(words[1].conf, 0.5f);
  EXPECT_EQ(words[1].speaker, 2u);
  EXPECT_EQ(words[2].kind, WordKind::noise);
  EXPECT_EQ((*t)->silences.size(), 2u);
  EXPECT_FALSE(*read_transcript_value(Json(nullptr)));

  const char* word = R"({"language":"en","engine":"e","silences":[],"words":[%s]})";
  auto with_word = [&](const char* w) {
    static std::string buf;
    buf = std::string(word);
    buf.replace(buf.find("%s"), 2, w);
    return read_error(buf.c_str());
  };
  EXPECT_NE(with_word(R"({"text":"a","start":12.5,"end":13,"kind":"word"})").find("12.5"), std::string::npos);
  EXPECT_NE(with_word(R"({"text":"a","start":1,"end":2,"kind":"word","speaker":-1})"), "read");
  EXPECT_EQ(with_word(R"({"text":"a","start":1,"end":2,"kind":"pause"})"),
            "unknown variant `pause`, expected one of `word`, `filler`, `noise`");
  EXPECT_EQ(with_word(R"({"text":"a","start":1,"kind":"word"})"), "missing field `end`");
  EXPECT_NE(with_word(R"(["a",1,2,null])"), "read");
  EXPECT_EQ(read_error(R"({"language":"en","engine":"e","words":[]})"), "missing field `silences`");
  EXPECT_EQ(read_error(R"({"words":[],"silences":[]})"), "missing field `language`");
  EXPECT_NE(read_error(R"({"language":null,"engine":"e","words":[],"silences":[]})"), "read");
  EXPECT_NE(read_error("7"), "read");

  EXPECT_FALSE(*read_turns_value(Json(nullptr)));
  EXPECT_TRUE(read_turns_value(Json::array())->value().empty());
  EXPECT_FALSE(read_turns_value(Json::object()));
  auto turns = read_turns_value(Json::parse(R"([{"start":500,"end":900,"speaker":1},[0,700,0],
                                                {"start":500,"end":600,"speaker":2}])"));
  ASSERT_TRUE(turns) << turns.error();
  auto list = **turns;
  sort_speaker_turns(list);
  std::vector<uint32_t> speakers;
  for (const auto& turn : list) speakers.push_back(turn.speaker);
  EXPECT_EQ(speakers, (std::vector<uint32_t>{0, 2, 1}));
}

}  // namespace
}  // namespace pellakin::desktop::speech
