// The parent's runs of the transcriber against a scripted helper, the real ffprobe on a media
// file made by ffmpeg, and the speaker numbering and matching rules.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/crypto/sha256.hpp"
#include "base/fs/files.hpp"
#include "base/process/process.hpp"
#include "base/testing/temp_dir.hpp"
#include "desktop/src/speech/transcriber_process.hpp"
#include "desktop/src/video/transcribe_runs.hpp"
#include "desktop/src/speech/model_files.hpp"
#include "desktop/src/speech/speech_models.hpp"
#include "desktop/testing/scripted_app.hpp"

namespace pellakin::desktop::video {
namespace {

namespace sfs = std::filesystem;
using speech::SpeakerTurn;
using speech::TranscriptWord;

const sfs::path kScriptedHelper =
    desktop::testing::source_path(__FILE__).parent_path() / "../../tests/fakes/fake_transcribe_helper.sh";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    auto nl = text.find('\n', at);
    out.push_back(text.substr(at, nl - at));
    at = nl == std::string::npos ? text.size() : nl + 1;
  }
  return out;
}

// The scripted helper's folder in the environment, its limits short, and a 9 s media file.
class HelperRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("FAKE_TRANSCRIBER_DIR", dir.path().c_str(), 1);
    saved = speech::transcribe_run_settings();
    media = (dir.path() / "nine.wav").string();
    process::Command c("ffmpeg");
    c.args({"-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "sine=f=300:r=16000:d=9",
            media});
    auto made = process::run(c);
    ASSERT_TRUE(made && made->status.success());
  }
  void TearDown() override {
    speech::set_transcribe_run_settings(saved);
    ::unsetenv("FAKE_TRANSCRIBER_DIR");
    ::unsetenv("CORVESSA_SPEECH_MODEL_CATALOGUE");
    ::unsetenv("CORVESSA_MODEL_HUB_URL");
  }
  void short_limits() {
    auto s = saved;
    s.transcribe_s = 1;
    s.diarize_s = 1;
    speech::set_transcribe_run_settings(s);
  }
  void script(const std::string& name, const std::string& text) { dir.write(name, text); }
  TranscribeRun media_run(std::optional<std::string> language = std::nullopt) const {
    return {kScriptedHelper.string(), media, "/usr/bin/ffmpeg", (dir.path() / "data").string(), "whisper-base", language};
  }
  SpeakerRun speaker_run() {
    return {kScriptedHelper.string(), media, "/usr/bin/ffmpeg", "/usr/bin/ffprobe", (dir.path() / "data").string(),
            [this](const std::string& line) { notes.push_back(line); }};
  }
  // Small speaker model files with their own digests in place of the pinned records.
  void add_speaker_models() {
    nlohmann::json records = nlohmann::json::object();
    for (const auto& model : speech::speaker_models()) {
      const std::string bytes = "weights of " + model.id;
      dir.write("data/models/" + model.id + "/" + model.file().name, bytes);
      records[model.file().name] = {{"size", bytes.size()}, {"digest", crypto::sha256_hex(bytes)}};
    }
    ::setenv("CORVESSA_SPEECH_MODEL_CATALOGUE", records.dump().c_str(), 1);
    ::setenv("CORVESSA_MODEL_HUB_URL", "http://127.0.0.1:9", 1);  // the test catalogue needs a test hub
  }
  std::vector<std::string> argv_log() const {
    auto text = fs::read_file(dir.path() / "argv.log");
    return text ? lines_of(*text) : std::vector<std::string>{};
  }

  pellakin::testing::TempDir dir;
  speech::TranscribeRunSettings saved;
  std::string media;
  std::vector<std::string> notes;
};

TEST_F(HelperRuns, TheMediaRunReadsTheFirstResultLineAndNamesEachFailure) {
  script("media.out", "loading\r\nRESULT {\"ok\":true,\"transcript\":{\"language\":\"fr\",\"engine\":\"whisper-base\","
                      "\"words\":[{\"text\":\"salut\",\"start\":10,\"end\":400,\"conf\":0.9,\"kind\":\"word\"}],"
                      "\"silences\":[{\"start\":400,\"end\":9000}]},\"later\":1}\r\n"
                      "RESULT {\"ok\":false,\"error\":\"second\"}\n");
  auto got = video_transcribe_task(media_run("fr"));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->language, "fr");
  ASSERT_EQ(got->words.size(), 1u);
  EXPECT_EQ(got->words[0].text, "salut");
  EXPECT_EQ(got->words[0].speaker, std::nullopt);
  EXPECT_EQ(argv_log(), (std::vector<std::string>{"--video-transcribe --file " + media +
                                                  " --ffmpeg /usr/bin/ffmpeg --models-root " +
                                                  (dir.path() / "data").string() + " --model whisper-base --language fr"}));

  struct Case {
    std::string out;
    std::string error;
  } cases[] = {
      {"", "The transcriber returned nothing"},
      {"progress 50%\nRESULTS {}\n", "The transcriber returned nothing"},
      {"RESULT \n", "Unreadable transcriber output: "},
      {"RESULT {\"transcript\":null}\n", "Unreadable transcriber output: missing field `ok`"},
      {"RESULT {\"ok\":false,\"error\":\"whisper-base is not downloaded yet.\"}\n", "whisper-base is not downloaded yet."},
      {"RESULT {\"ok\":true,\"transcript\":null,\"error\":null}\n", "Transcription failed"},
  };
  for (const auto& c : cases) {
    script("media.out", c.out);
    auto failed = video_transcribe_task(media_run());
    ASSERT_FALSE(failed) << c.out;
    EXPECT_TRUE(failed.error().starts_with(c.error)) << failed.error();
    if (c.error.ends_with(": ")) {
      EXPECT_GT(failed.error().size(), c.error.size()) << "the reader's text follows";
    }
  }
  // Without a language there is no --language.
  EXPECT_EQ(argv_log().back().find("--language"), std::string::npos);

  // A Parakeet run that ends without its line: the library ended it on the model's bytes.
  script("media.out", "loading\n");
  auto parakeet = media_run();
  parakeet.model = "parakeet-v3-int8";
  auto ended = video_transcribe_task(parakeet);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error(), "Could not load the Parakeet model. Delete it and download it again.");
}

TEST_F(HelperRuns, AHelperPastItsLimitIsStoppedWithItsGroup) {
  short_limits();
  script("media.sleep", "60");
  auto got = video_transcribe_task(media_run());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "Transcription took too long and was stopped.");
  auto pid = std::stoi(fs::read_file(dir.path() / "media.pid").value());
  EXPECT_NE(::kill(pid, 0), 0) << "the helper still runs";
}

TEST_F(HelperRuns, SpeakerRunsNumberByFirstAppearanceOrLeaveTheWords) {
  const std::vector<TranscriptWord> words = {{"a", 0, 900, {}, {}, {}}, {"b", 1000, 2000, {}, {}, {}},
                                             {"c", 5000, 6000, {}, {}, {}}};
  // Without the speaker models nothing is started.
  auto unchanged = diarize_task(words, speaker_run());
  EXPECT_EQ(notes, (std::vector<std::string>{"[video] no speakers: speaker models missing"}));
  EXPECT_FALSE(sfs::exists(dir.path() / "argv.log"));
  for (const auto& w : unchanged) EXPECT_EQ(w.speaker, std::nullopt);

  add_speaker_models();
  script("diarize.out", "RESULT {\"ok\":true,\"turns\":[{\"start\":4000,\"end\":9000,\"speaker\":3},"
                        "{\"start\":0,\"end\":3000,\"speaker\":7}]}\n");
  auto got = diarize_task(words, speaker_run());
  std::vector<std::optional<uint32_t>> speakers;
  for (const auto& w : got) speakers.push_back(w.speaker);
  EXPECT_EQ(speakers, (std::vector<std::optional<uint32_t>>{0u, 0u, 1u}));
  EXPECT_EQ(argv_log().back(), "--video-transcribe --diarize --file " + media + " --ffmpeg /usr/bin/ffmpeg --models-root " +
                                   (dir.path() / "data").string() + " --duration 9.000");

  notes.clear();
  struct Case {
    std::string out;
    std::string note;
  } cases[] = {
      {"", "[video] no speakers: no result"},
      {"RESULT {\"ok\":false}\n", "[video] no speakers: diarization failed"},
      {"RESULT {\"ok\":false,\"error\":\"The file has no sound.\"}\n", "[video] no speakers: The file has no sound."},
      {"RESULT {\"ok\":true,\"turns\":[{\"start\":1,\"end\":2}]}\n", "[video] no speakers: missing field `speaker`"},
  };
  for (const auto& c : cases) {
    script("diarize.out", c.out);
    auto kept = diarize_task(words, speaker_run());
    for (const auto& w : kept) EXPECT_EQ(w.speaker, std::nullopt) << c.out;
    ASSERT_FALSE(notes.empty());
    EXPECT_EQ(notes.back(), c.note);
  }
  // No turns at all: the words as they were, and nothing to say.
  script("diarize.out", "RESULT {\"ok\":true,\"turns\":[]}\n");
  notes.clear();
  for (const auto& w : diarize_task(words, speaker_run())) EXPECT_EQ(w.speaker, std::nullopt);
  EXPECT_TRUE(notes.empty());

  // A helper past its limit.
  short_limits();
  script("diarize.sleep", "60");
  diarize_task(words, speaker_run());
  EXPECT_EQ(notes.back(), "[video] no speakers: Transcription took too long and was stopped.");
}

TEST(SpeakerMatching, MidpointOverlapAndNearestTurnWithEarlierTurnsWinningTies) {
  struct Case {
    const char* what;
    TranscriptWord word;
    std::vector<SpeakerTurn> turns;
    uint32_t want;
  } cases[] = {
      {"inside one turn", {"w", 100, 200, {}, {}, {}}, {{0, 1000, 5}}, 0},
      {"midpoint decides, not the start", {"w", 900, 1300, {}, {}, {}}, {{0, 1000, 5}, {1000, 2000, 6}}, 1},
      {"midpoint on a shared edge: both hold it, the overlap ties, the earlier wins",
       {"w", 900, 1100, {}, {}, {}}, {{0, 1000, 5}, {1000, 2000, 6}}, 0},
      {"overlapping turns: the larger overlap", {"w", 1000, 1200, {}, {}, {}}, {{0, 1100, 5}, {900, 3000, 6}}, 1},
      {"between turns: the nearer edge", {"w", 1400, 1500, {}, {}, {}}, {{0, 1000, 5}, {2000, 3000, 6}}, 0},
      {"between turns, nearer the later", {"w", 1600, 1700, {}, {}, {}}, {{0, 1000, 5}, {2000, 3000, 6}}, 1},
      {"between turns, equally near: the earlier", {"w", 1450, 1550, {}, {}, {}}, {{0, 1000, 5}, {2000, 3000, 6}}, 0},
      {"after every turn", {"w", 9000, 9100, {}, {}, {}}, {{0, 1000, 5}, {2000, 3000, 6}}, 1},
      {"turns given out of order are sorted first", {"w", 100, 200, {}, {}, {}}, {{2000, 3000, 6}, {0, 1000, 5}}, 0},
  };
  for (const auto& c : cases) {
    std::vector<TranscriptWord> words{c.word};
    assign_speakers(words, c.turns);
    EXPECT_EQ(words[0].speaker, c.want) << c.what;
  }
  // Numbers follow the first appearance in time, and a helper number keeps its index.
  std::vector<TranscriptWord> words{{"a", 0, 10, {}, {}, {}}, {"b", 100, 110, {}, {}, {}}, {"c", 200, 210, {}, {}, {}}};
  assign_speakers(words, {{200, 300, 7}, {0, 50, 3}, {100, 150, 9}});
  EXPECT_EQ(words[0].speaker, 0u);
  EXPECT_EQ(words[1].speaker, 1u);
  EXPECT_EQ(words[2].speaker, 2u);
  // No turns: words untouched.
  std::vector<TranscriptWord> alone{{"a", 0, 10, {}, {}, 4u}};
  assign_speakers(alone, {});
  EXPECT_EQ(alone[0].speaker, 4u);
}

TEST(InstalledSpeechModel, TheConfiguredOneElseTheFirstPresentInCatalogueOrder) {
  pellakin::testing::TempDir root;
  auto put = [&](const std::string& id) {
    const auto model = speech::find_speech_model(id);
    for (const auto& f : model->files) {
      auto path = root.write("models/" + id + "/" + f.name, "");
      sfs::resize_file(path, f.size);
    }
  };
  EXPECT_EQ(speech::installed_speech_model(root.path(), "whisper-small"), std::nullopt);
  put("whisper-base");
  EXPECT_EQ(speech::installed_speech_model(root.path(), "no-such-model")->id, "whisper-base");
  EXPECT_EQ(speech::installed_speech_model(root.path(), "whisper-small")->id, "whisper-base");
  put("whisper-small");
  EXPECT_EQ(speech::installed_speech_model(root.path(), "whisper-base")->id, "whisper-base");
  EXPECT_EQ(speech::installed_speech_model(root.path(), "parakeet-v3-int8")->id, "whisper-small");
}

}  // namespace
}  // namespace pellakin::desktop::video
