#include <gtest/gtest.h>
#include <signal.h>

#include "base/testing/eventually.hpp"
#include "base/testing/process_group.hpp"
#include "base/testing/temp_dir.hpp"
#include "desktop/src/speech/transcriber_process.hpp"

namespace pellakin::desktop::speech {
namespace {

using pellakin::testing::TempDir;

template <class T>
std::string error_of(const Result<T>& r) {
  return r ? std::string("(no error)") : r.error();
}

process::Command stub_child(const std::string& script) {
  process::Command cmd("/bin/sh");
  cmd.args({"-c", script});
  return cmd;
}

TEST(TranscriptWire, WritesInDeclaredOrderAndReadsLeniently) {
  Transcript t{"hello", std::nullopt, "whisper-base", 0.1f, 42};
  EXPECT_EQ(write_transcript_wire(t),
            R"({"ok":true,"transcript":{"text":"hello","language":null,"engine":"whisper-base","audio_s":0.1,"elapsed_ms":42},"error":null})");
  t.audio_s = 1.0f / 3.0f;
  t.language = "fr";
  auto text = write_transcript_wire(t);
  EXPECT_NE(text.find(R"("language":"fr","engine":"whisper-base","audio_s":0.33333334,)"), std::string::npos);
  auto back = read_transcript_wire(text);
  ASSERT_TRUE(back) << back.error();
  ASSERT_TRUE(back->transcript);
  EXPECT_EQ(back->transcript->audio_s, 1.0f / 3.0f);
  EXPECT_EQ(back->transcript->language, "fr");
  EXPECT_EQ(write_transcript_wire(std::unexpected(std::string("Unknown model"))),
            R"({"ok":false,"transcript":null,"error":"Unknown model"})");
}

TEST(TranscriberOutput, TheFirstResultLineDecides) {
  const std::string good =
      R"({"ok":true,"transcript":{"text":"hi","engine":"whisper-base","audio_s":1.5,"elapsed_ms":3,"x":1}})";
  struct Case {
    std::string output;
    std::string want;  // the text, or "!" and the error
  } cases[] = {
      {"", "!The transcriber returned nothing"},
      {"RESULT\n", "!The transcriber returned nothing"},
      {"noise\r\nRESULT " + good + "\r\nRESULT {\"ok\":false,\"error\":\"second\"}\n", "hi"},
      {"RESULT  " + good + " \n", "hi"},
      {R"(RESULT {"error":null,"ok":true,"transcript":null})", "!Transcription failed"},
      {R"(RESULT {"ok":false})", "!Transcription failed"},
      {R"(RESULT {"ok":false,"error":"Unknown model"})", "!Unknown model"},
      {R"(RESULT {"transcript":null})", "!Unreadable transcriber output: missing field `ok`"},
      {R"(RESULT {"ok":true,"ok":true})", "!Unreadable transcriber output: "},
      {R"(RESULT {"ok":true,"transcript":{"text":"hi","audio_s":1,"elapsed_ms":3}})",
       "!Unreadable transcriber output: missing field `engine`"},
      {R"(RESULT {"ok":true,"transcript":{"text":"hi","engine":"e","audio_s":1,"elapsed_ms":-3}})",
       "!Unreadable transcriber output: invalid type: integer `-3`, expected u64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    auto r = read_transcriber_output(c.output);
    if (c.want.starts_with('!')) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().starts_with(c.want.substr(1))) << r.error();
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->text, c.want);
      EXPECT_EQ(r->language, std::nullopt);
    }
  }
}

TEST(TranscriberProcess, StubChildren) {
  TempDir dir;
  // The exit code is not looked at; standard input reaches the child whole.
  auto echoed = read_transcriber_result(
      stub_child("n=$(wc -c); echo \"RESULT {\\\"ok\\\":true,\\\"transcript\\\":{\\\"text\\\":\\\"$n\\\","
                 "\\\"engine\\\":\\\"e\\\",\\\"audio_s\\\":1,\\\"elapsed_ms\\\":0}}\"; exit 1"),
      std::string(100000, 'x'), 60);
  ASSERT_TRUE(echoed) << echoed.error();
  EXPECT_EQ(echoed->text, "100000");
  // An empty input still starts the child, its input closed at once.
  auto empty = run_transcriber(stub_child("wc -c"), std::string(), 60);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->find_first_not_of(' '), empty->find('0'));
  // Without input the child reads the null device.
  auto none = run_transcriber(stub_child("cat; echo end"), std::nullopt, 60);
  EXPECT_EQ(none.value_or(""), "end\n");
  // Output that is not UTF-8 counts as none.
  auto binary = read_transcriber_result(stub_child("printf 'RESULT {\"ok\":false}\\n\\377'"), std::nullopt, 60);
  EXPECT_EQ(error_of(binary), "The transcriber returned nothing");
  // A child that quits before reading 3.84 MB leaves this process alive and answered.
  auto quitter = read_transcriber_result(stub_child("echo 'RESULT {\"ok\":false,\"error\":\"early\"}'"),
                                         std::string(3840000, '\0'), 60);
  EXPECT_EQ(error_of(quitter), "early");
  auto unstartable = run_transcriber(process::Command((dir / "no-such-program").string()), std::nullopt, 60);
  ASSERT_FALSE(unstartable);
  EXPECT_TRUE(unstartable.error().starts_with("Could not start the transcriber: ")) << unstartable.error();
}

TEST(TranscriberProcess, TheLimitEndsTheWholeGroup) {
  TempDir dir;
  auto pid_file = dir / "pid";
  auto slow = read_transcriber_result(stub_child("echo $$ > '" + pid_file.string() + "'; sleep 60 & sleep 60"),
                                      std::nullopt, 1);
  EXPECT_EQ(error_of(slow), "Transcription took too long and was stopped.");
  auto pid = static_cast<pid_t>(std::stol(pellakin::testing::read_file(pid_file)));
  EXPECT_TRUE(pellakin::testing::eventually([&] { return pellakin::testing::live_in_group(pid) == 0; }));
}

}  // namespace
}  // namespace pellakin::desktop::speech
