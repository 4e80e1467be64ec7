#include "desktop/src/voice/note_requests.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "base/testing/temp_dir.hpp"
#include "desktop/src/voice/draft.hpp"
#include "desktop/src/voice/note_transcription.hpp"

namespace pellakin::desktop::voice {
namespace {

VoiceNote note_of(std::string text) {
  VoiceNote n;
  n.text = std::move(text);
  return n;
}

TEST(VoiceNoteRequests, TheTranscriptChecksInTheirOrder) {
  auto with = [](auto change) {
    VoiceNote n = note_of("  Hello world \n");
    change(n);
    return post_voice_transcript(n);
  };
  struct Refusal {
    const char* name;
    Result<Json> got;
    const char* want;
  };
  const std::string e_acute = "\xC3\xA9";  // one character, two bytes
  std::string title200, summary8000;
  for (int i = 0; i < 200; ++i) title200 += e_acute;
  summary8000.assign(8000, 's');
  const Refusal refusals[] = {
      {"blank", with([](VoiceNote& n) { n.text = " \n\t"; }), "There is no text to save"},
      {"long", with([](VoiceNote& n) { n.text.assign(100001, 'a'); }), "A voice note is 100000 characters at most"},
      {"title", with([&](VoiceNote& n) { n.title = title200 + "x"; }), "The title is 200 characters at most"},
      {"language", with([](VoiceNote& n) { n.language = "en_US"; }), "The language must look like fr or en-US"},
      {"engine dash", with([](VoiceNote& n) { n.engine = "-parakeet"; }), "Unknown engine label"},
      {"engine 41", with([](VoiceNote& n) { n.engine = std::string(41, 'e'); }), "Unknown engine label"},
      {"project", with([](VoiceNote& n) { n.project_id = "p1"; }), "Pick a project from the list"},
      {"summary", with([&](VoiceNote& n) { n.summary = summary8000 + "s"; }), "The summary is 8000 characters at most"},
      {"scope", with([](VoiceNote& n) { n.scope = "Public"; }), "Scope is private or public"},
      // The first failure in table order wins.
      {"order", with([](VoiceNote& n) {
         n.title = std::string(201, 't');
         n.scope = "x";
       }),
       "The title is 200 characters at most"},
  };
  for (const auto& r : refusals) {
    ASSERT_FALSE(r.got) << r.name;
    EXPECT_EQ(r.got.error(), r.want) << r.name;
  }

  auto full = with([&](VoiceNote& n) {
    n.title = " " + title200 + " ";
    n.language = "zh-Hant-TW";
    n.engine = "parakeet-v3-int8";
    n.project_id = " {0A1B2C3D-0000-4000-8000-00000000000A} ";
    n.summary = summary8000;
    n.scope = "private";
    n.duration_s = 12.5f;
  });
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ((*full)["method"], "POST");
  EXPECT_EQ((*full)["path"], "/voice-notes/transcript");
  const auto& body = (*full)["body"];
  EXPECT_EQ(body["transcript"], "Hello world");
  EXPECT_EQ(body["title"], title200);
  EXPECT_EQ(body["duration_s"], 13);
  EXPECT_EQ(body["project_id"], "{0A1B2C3D-0000-4000-8000-00000000000A}");  // as written
  EXPECT_EQ(body["scope"], "private");

  // Blank optional texts count as absent; the duration rounds half away, caps, or is left out.
  struct Duration {
    std::optional<float> in;
    Json want;
  } durations[] = {{12.4f, 12}, {50000.0f, 43200}, {-1.0f, nullptr}, {NAN, nullptr}, {std::nullopt, nullptr}};
  for (const auto& d : durations) {
    auto got = with([&](VoiceNote& n) {
      n.duration_s = d.in;
      n.title = "  ";
      n.language = "";
    });
    ASSERT_TRUE(got);
    const auto& b = (*got)["body"];
    EXPECT_FALSE(b.contains("title"));
    EXPECT_FALSE(b.contains("language"));
    if (d.want.is_null()) EXPECT_FALSE(b.contains("duration_s")) << d.in.value_or(-7);
    else EXPECT_EQ(b["duration_s"], d.want);
  }
}

TEST(VoiceNoteRequests, ARecordingCarriesItsAudioAndTheReasonForNoText) {
  auto blank = upload_voice_audio(note_of("   "), "0A1B2C3D-0000-4000-8000-00000000000A", "  " + std::string(400, 'x') + " ");
  ASSERT_TRUE(blank) << blank.error();
  EXPECT_EQ((*blank)["path"], "/voice-notes/recordings/0a1b2c3d-0000-4000-8000-00000000000a/finish");
  EXPECT_EQ((*blank)["recording_id"], "0a1b2c3d-0000-4000-8000-00000000000a");
  EXPECT_FALSE((*blank)["body"].contains("transcript"));
  EXPECT_EQ((*blank)["body"]["transcription_error"], std::string(300, 'x'));
  EXPECT_EQ((*blank)["body"]["mime"], "audio/ogg");

  auto without_reason = upload_voice_audio(note_of(""), "0a1b2c3d-0000-4000-8000-00000000000a", "   ");
  ASSERT_TRUE(without_reason);
  EXPECT_FALSE((*without_reason)["body"].contains("transcription_error"));

  // Too long for a text note, cut for a recording.
  auto long_note = note_of(std::string(100001, 'a'));
  EXPECT_FALSE(post_voice_transcript(long_note));
  auto cut = upload_voice_audio(long_note, "0a1b2c3d-0000-4000-8000-00000000000a", std::nullopt);
  ASSERT_TRUE(cut);
  EXPECT_EQ((*cut)["body"]["transcript"].get<std::string>().size(), 100000u);
  EXPECT_FALSE((*cut)["body"].contains("transcription_error"));

  EXPECT_EQ(upload_voice_audio(note_of("hi"), "nope", std::nullopt).error(), "Unknown recording");
  auto refused = note_of("hi");
  refused.scope = "everyone";
  EXPECT_EQ(upload_voice_audio(refused, "0a1b2c3d-0000-4000-8000-00000000000a", std::nullopt).error(),
            "Scope is private or public");
}

TEST(VoiceDraftFile, WrittenInOrderAndReadBackStrictly) {
  Draft d{"hello world", std::nullopt, "whisper-base", 3.0f, 420, "0a1b2c3d-0000-4000-8000-00000000000a"};
  EXPECT_EQ(json::write(draft_json(d)),
            R"({"text":"hello world","language":null,"engine":"whisper-base","duration_s":3.0,"elapsed_ms":420,)"
            R"("recording_id":"0a1b2c3d-0000-4000-8000-00000000000a"})");
  d.duration_s = 0.1f;
  EXPECT_EQ(json::write(draft_json(d)["duration_s"]), "0.1");
  d.duration_s = INFINITY;
  EXPECT_TRUE(draft_json(d)["duration_s"].is_null());

  // Read as the program reads it at start: from the data folder's voice_draft.json.
  auto read_draft = [](const std::string& text) {
    pellakin::testing::TempDir data;
    data.write("voice_draft.json", text);
    return load_voice_draft(data.path());
  };
  auto read = read_draft(R"({"text":"t","language":null,"engine":"e","duration_s":2.5,"elapsed_ms":7,"other":1})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->text, "t");
  EXPECT_FALSE(read->language);
  EXPECT_FALSE(read->recording_id);
  EXPECT_FLOAT_EQ(read->duration_s, 2.5f);
  for (const char* bad : {R"({"text":"t","engine":"e","duration_s":2.5})",
                          R"({"text":"t","text":"u","engine":"e","duration_s":2.5,"elapsed_ms":7})",
                          R"({"text":"t","engine":"e","duration_s":"2","elapsed_ms":7})",
                          R"({"text":"t","engine":"e","duration_s":2,"elapsed_ms":7,"recording_id":5})", "[]", "{"})
    EXPECT_FALSE(read_draft(bad)) << bad;
}

TEST(VoiceNoteTranscription, TheSideProcessesCommandLineAndTimeLimit) {
  NoteTranscription job{"/bin/app", "/data", "whisper-base", std::nullopt, "/data/voice_recordings/x/audio.pcm", 48000, 30.7f};
  auto plain = note_transcriber_command(job);
  EXPECT_EQ(plain.arguments(), (std::vector<std::string>{"--transcribe", "--model", "whisper-base", "--models-root",
                                                         "/data", "--pcm", "/data/voice_recordings/x/audio.pcm",
                                                         "--rate", "48000"}));
  job.language = "de";
  auto german = note_transcriber_command(job);
  ASSERT_GE(german.arguments().size(), 2u);
  EXPECT_EQ(german.arguments()[german.arguments().size() - 2], "--language");
  EXPECT_EQ(german.arguments().back(), "de");
  EXPECT_EQ(note_time_limit(30.7f), 660u);
  EXPECT_EQ(note_time_limit(-3.0f), 600u);
  EXPECT_EQ(note_time_limit(NAN), 600u);
}

}  // namespace
}  // namespace pellakin::desktop::voice
