#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <sstream>
#include <nlohmann/json.hpp>

#include "base/json/json.hpp"
#include "base/testing/temp_dir.hpp"
#include "desktop/src/speech/speech_models.hpp"
#include "desktop/src/speech/transcriber_process.hpp"
#include "desktop/src/speech/voice_transcribe_mode.hpp"
#include "desktop/testing/scripted_app.hpp"

namespace pellakin::desktop {
namespace {

using pellakin::testing::TempDir;

// A line the program or the stand-in library wrote, read through the bounded reader.
nlohmann::json read_wire(std::string_view text) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error()) << ": " << text;
  return parsed ? nlohmann::json(*parsed) : nlohmann::json();
}
using testing::desktop_bin_dir;
using testing::run_desktop;

std::string result_line(const std::string& error) {
  return R"(RESULT {"ok":false,"transcript":null,"error":)" + json::write(Json(error)) + "}\n";
}

std::string le16_text(uint32_t v) { return {static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff)}; }
std::string le32_text(uint32_t v) { return le16_text(v & 0xffff) + le16_text(v >> 16); }

// A RIFF file with one fmt and one data chunk.
std::string wav_file(uint32_t code, uint32_t channels, uint32_t rate, uint32_t bits, const std::string& data) {
  std::string fmt = le16_text(code) + le16_text(channels) + le32_text(rate) + le32_text(rate * channels * bits / 8) +
                    le16_text(channels * bits / 8) + le16_text(bits);
  std::string chunks = "fmt " + le32_text(16) + fmt + "data" + le32_text(static_cast<uint32_t>(data.size())) + data;
  return "RIFF" + le32_text(static_cast<uint32_t>(4 + chunks.size())) + "WAVE" + chunks;
}

TEST(TranscribeMode, ArgumentErrorsPrintTheResultLine) {
  TempDir dir;
  auto pcm = dir.write("rec.pcm", std::string(64, '\0')).string();
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--transcribe"}, "--model is required"},
      {{"--transcribe", "--model", "x"}, "--models-root is required"},
      {{"--transcribe", "--model", "x", "--models-root", "m", "--pcm", pcm, "--rate", "0"}, "--rate is required with --pcm"},
      {{"--transcribe", "--model", "x", "--models-root", "m", "--pcm", pcm, "--rate", "16k"}, "--rate is required with --pcm"},
      {{"--transcribe", "--model", "x", "--models-root", "m", "--pcm", pcm, "--rate", "-1"}, "--rate is required with --pcm"},
      {{"--transcribe", "--model", "x", "--models-root", "m", "--pcm", pcm, "--rate", "4294967296"},
       "--rate is required with --pcm"},
      {{"--transcribe", "--model", "x", "--models-root", "m", "--pcm", pcm}, "--rate is required with --pcm"},
      // With --pcm the unknown model comes first; with a WAV the audio is read first.
      {{"--transcribe", "--model", "x", "--models-root", "m", "--pcm", pcm, "--rate", "+16000"}, "Unknown model"},
      {{"--transcribe", "--model", "x", "--models-root", "m", "--wav", dir.path().string() + "/none.wav"},
       "cannot read " + dir.path().string() + "/none.wav: No such file or directory"},
      {{"--transcribe", "--model", "parakeet-v3-int8", "--models-root", dir.path().string()},
       "Parakeet TDT 0.6B v3 (int8) is not downloaded yet."},
      {{"--transcribe", "--model", "whisper-base", "--models-root", dir.path().string(), "--pcm", pcm, "--rate", "+16000"},
       "Whisper base is not downloaded yet."},
      {{"--transcribe", "--model", "x", "--models-root", "m", "--pcm", pcm, "--rate", "+0"}, "--rate is required with --pcm"},
      {{"--transcribe", "--models-root", "m", "--model"}, "--model is required"},
      {{"--transcribe", "--model", "nope", "--models-root", "m"}, "Unknown model"},
      {{"--transcribe", "--model", "parakeet-v3-int8", "--models-root", "m", "--wav", dir.write("notes.txt", "hello").string()},
       "not a WAV file"},
  };
  for (const auto& c : cases) {
    auto run = run_desktop(c.args);
    SCOPED_TRACE(c.error);
    EXPECT_EQ(run.out, result_line(c.error));
    EXPECT_EQ(run.status.code, 1);
  }
}

TEST(TranscribeMode, RateParsing) {
  EXPECT_EQ(speech::parse_rate("+16000"), 16000u);
  EXPECT_EQ(speech::parse_rate("4294967295"), 4294967295u);
  for (const char* bad : {"", "+", "0", "+0", "-5", "++5", "12a", "4294967296", " 1"})
    EXPECT_EQ(speech::parse_rate(bad), std::nullopt) << bad;
}

TEST(TranscribeMode, EightBitWavReportsItsFormatThroughTheProgram) {
  TempDir dir;
  auto file = dir.write("8.wav", wav_file(1, 1, 8000, 8, "ab"));
  auto run = run_desktop({"--transcribe", "--model", "whisper-base", "--models-root", "m", "--wav", file.string()});
  EXPECT_EQ(run.out, result_line("unsupported WAV format 1 / 8 bit"));
}


// A WAV header whose data chunk claims `declared` bytes, followed by `data`.
std::string wav_claiming(uint32_t channels, uint32_t rate, uint32_t declared, const std::string& data) {
  std::string wav = wav_file(1, channels, rate, 16, data);
  return wav.replace(40, 4, le32_text(declared));
}

// The program with the stand-in speech libraries and sparse model files of catalogue size.
class FakeSpeech {
 public:
  void install(const std::string& model_id) {
    auto model = speech::find_speech_model(model_id);
    ASSERT_TRUE(model);
    for (const auto& f : model->files) {
      auto file = dir_.write("models/" + model_id + "/" + f.name, "");
      std::filesystem::resize_file(file, f.size);
    }
  }
  std::string root() const { return dir_.path().string(); }
  std::filesystem::path write(const std::string& name, const std::string& bytes) const { return dir_.write(name, bytes); }

  testing::RunOutput run(const std::vector<std::string>& args, const nlohmann::json& pieces, const std::string& input = {},
                         bool noise = false) const {
    nlohmann::json script = {{"pieces", pieces}, {"log", (dir_ / "calls.log").string()}, {"stdout_noise", noise}};
    return run_desktop(args, input,
                       {{"CORVESSA_SPEECH_LIBS", desktop_bin_dir() + "/tests/fakes/speech"},
                        {"CORVESSA_FAKE_SPEECH", script.dump()}});
  }
  // One JSON object per recognition the library was asked for.
  std::vector<nlohmann::json> calls() const {
    std::vector<nlohmann::json> out;
    std::error_code ec;
    if (!std::filesystem::exists(dir_ / "calls.log", ec)) return out;
    std::istringstream lines(pellakin::testing::read_file(dir_ / "calls.log"));
    for (std::string line; std::getline(lines, line);) out.push_back(read_wire(line));
    return out;
  }
  void clear_calls() const { std::filesystem::remove(dir_ / "calls.log"); }

 private:
  TempDir dir_;
};

nlohmann::json transcript_of(const testing::RunOutput& run) {
  EXPECT_TRUE(run.out.starts_with("RESULT ")) << run.out;
  EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << run.out;
  if (!run.out.starts_with("RESULT ")) return nullptr;
  auto wire = read_wire(run.out.substr(7));
  EXPECT_EQ(wire["ok"], true) << run.out;
  EXPECT_EQ(run.status.code, wire["ok"] == true ? 0 : 1);
  return wire["transcript"];
}

std::string pcm_of_seconds(double seconds, uint32_t rate) {
  std::string bytes(static_cast<std::size_t>(seconds * rate) * 2, '\0');
  for (std::size_t i = 0; i < bytes.size() / 2; ++i) {
    // A tone with a quiet stretch each second, so the cuts have somewhere to go.
    double t = static_cast<double>(i) / rate;
    double level = std::fmod(t, 1.0) < 0.9 ? 0.3 : 0.0;
    auto s = static_cast<int16_t>(level * 32767 * std::sin(2 * M_PI * 220 * t));
    bytes[2 * i] = static_cast<char>(s & 0xff);
    bytes[2 * i + 1] = static_cast<char>((s >> 8) & 0xff);
  }
  return bytes;
}

TEST(TranscribeMode, ARecordingIsRecognisedInPiecesAndTheFirstLanguageHolds) {
  FakeSpeech speech;
  speech.install("whisper-base");
  auto pcm = speech.write("rec/audio.pcm", pcm_of_seconds(45, 48000)).string();
  const std::vector<std::string> base = {"--transcribe", "--model", "whisper-base", "--models-root", speech.root(),
                                         "--pcm", pcm, "--rate", "48000"};
  auto detected = speech.run(base, {{{"text", " Guten Tag"}, {"lang", "de"}}, {{"text", " und tschuess"}, {"lang", "fr"}}});
  auto t = transcript_of(detected);
  ASSERT_TRUE(t.is_object());
  EXPECT_EQ(t["text"], "Guten Tag und tschuess");
  EXPECT_EQ(t["language"], "de");
  EXPECT_EQ(t["engine"], "whisper-base");
  EXPECT_EQ(t["audio_s"], 45.0);
  auto calls = speech.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_GE(calls[0]["samples"], 384000);
  EXPECT_LE(calls[0]["samples"], 480000);
  EXPECT_EQ(calls[0]["samples"].get<int>() + calls[1]["samples"].get<int>(), 720000);
  EXPECT_EQ(calls[0]["language"], nullptr);
  EXPECT_EQ(calls[1]["language"], "de");  // the first piece's language holds for the rest
  for (const auto& c : calls) {
    EXPECT_EQ(c["call"], "whisper_full");
    EXPECT_EQ(c["initial_prompt"], nullptr);
    EXPECT_EQ(c["token_timestamps"], false);
    EXPECT_GE(c["n_threads"], 1);
    EXPECT_LE(c["n_threads"], 8);
  }

  // A blank first piece fixes nothing; "auto" asks for no language; "Auto" is passed on.
  struct Case {
    std::vector<std::string> extra;
    nlohmann::json want_languages;
    nlohmann::json want_result;
  } cases[] = {
      {{"--language", "auto"}, {nullptr, nullptr}, "fr"},
      {{"--language", ""}, {nullptr, nullptr}, "fr"},
      {{"--language", "Auto"}, {"Auto", "Auto"}, "Auto"},
  };
  for (const auto& c : cases) {
    speech.clear_calls();
    auto args = base;
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = transcript_of(speech.run(args, {{{"text", "  "}, {"lang", "en"}}, {{"text", " salut"}, {"lang", "fr"}}}));
    ASSERT_TRUE(r.is_object());
    EXPECT_EQ(r["language"], c.want_result);
    nlohmann::json sent = nlohmann::json::array();
    for (const auto& call : speech.calls()) sent.push_back(call["language"]);
    EXPECT_EQ(sent, c.want_languages);
  }
}

TEST(TranscribeMode, ShortAndEmptyRecordingsAndEngineFailures) {
  FakeSpeech speech;
  speech.install("whisper-base");
  auto args = [&](const std::string& pcm) {
    return std::vector<std::string>{"--transcribe", "--model", "whisper-base", "--models-root", speech.root(),
                                    "--pcm", speech.write(pcm, pcm_of_seconds(pcm == "empty.pcm" ? 0 : 0.1, 16000)).string(),
                                    "--rate", "+16000", "--language", "en"};
  };
  // An empty recording is still one (padded) recognition; so is a short one on its own.
  for (const char* name : {"empty.pcm", "short.pcm"}) {
    speech.clear_calls();
    auto t = transcript_of(speech.run(args(name), {{{"text", " hm"}}}));
    ASSERT_TRUE(t.is_object()) << name;
    EXPECT_EQ(t["text"], "hm");
    EXPECT_EQ(t["language"], "en");
    ASSERT_EQ(speech.calls().size(), 1u) << name;
    EXPECT_EQ(speech.calls()[0]["samples"], 16000);
  }
  // A failure after a recognised piece gives no partial text.
  auto long_pcm = speech.write("long.pcm", pcm_of_seconds(40, 16000)).string();
  auto failed = speech.run({"--transcribe", "--model", "whisper-base", "--models-root", speech.root(), "--pcm", long_pcm,
                            "--rate", "16000"},
                           {{{"text", " one"}}, {{"fail", 3}}});
  EXPECT_EQ(failed.out, R"(RESULT {"ok":false,"transcript":null,"error":"Whisper failed: error code 3"})"
                        "\n");
  EXPECT_EQ(failed.status.code, 1);
  auto missing = speech.run({"--transcribe", "--model", "whisper-base", "--models-root", speech.root(), "--pcm",
                             speech.root() + "/none.pcm", "--rate", "16000"},
                            {});
  EXPECT_EQ(missing.out, R"(RESULT {"ok":false,"transcript":null,"error":"Could not read the recording: No such file or directory"})"
                         "\n");
}

TEST(TranscribeMode, StandardInputAndWavFilesAreRecognisedWhole) {
  FakeSpeech speech;
  speech.install("whisper-base");
  speech.install("parakeet-v3-int8");
  std::string floats(16000 * 4 + 3, '\0');
  auto dictated = speech.run({"--transcribe", "--model", "whisper-base", "--models-root", speech.root()},
                             {{{"text", " dictated"}, {"lang", "en"}}}, floats);
  auto t = transcript_of(dictated);
  ASSERT_TRUE(t.is_object());
  EXPECT_EQ(t["text"], "dictated");
  EXPECT_EQ(t["language"], "en");
  EXPECT_EQ(t["audio_s"], 1.0);
  ASSERT_EQ(speech.calls().size(), 1u);
  EXPECT_EQ(speech.calls()[0]["samples"], 16000);

  speech.clear_calls();
  auto empty = speech.run({"--transcribe", "--model", "parakeet-v3-int8", "--models-root", speech.root()}, {{{"text", ""}}});
  auto e = transcript_of(empty);
  ASSERT_TRUE(e.is_object());
  EXPECT_EQ(e["text"], "");
  EXPECT_EQ(e["language"], nullptr);  // Parakeet reports none
  EXPECT_EQ(e["audio_s"], 0.0);

  // Stereo 44.1 kHz through Parakeet: downmixed, brought to 16 kHz.
  speech.clear_calls();
  const std::size_t frames = 44100 * 2 + 7;
  auto stereo = speech.write("stereo.wav", wav_file(1, 2, 44100, 16, std::string(frames * 4, '\0')));
  auto w = transcript_of(speech.run({"--transcribe", "--model", "parakeet-v3-int8", "--models-root", speech.root(),
                                     "--wav", stereo.string()},
                                    {{{"text", "\xe2\x96\x81stereo"}}}));
  ASSERT_TRUE(w.is_object());
  auto calls = speech.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["call"], "sherpa_decode");
  EXPECT_EQ(calls[0]["samples"], static_cast<std::size_t>(std::floor(frames / 2.75625)));
  EXPECT_GE(calls[0]["n_threads"], 1);
  EXPECT_LE(calls[0]["n_threads"], 4);
}

// Audio that claims more than the recogniser takes is refused with its reason before a sample
// is held, each run answering its one line.
TEST(TranscribeMode, HostileAudioIsRefusedWithItsReason) {
  FakeSpeech speech;
  speech.install("whisper-base");
  const std::string second(32000, '\0');
  auto pcm = speech.write("rec.pcm", second).string();
  auto hostile_rate = speech.write("rate.wav", wav_claiming(1, 4294967295u, 32000, second)).string();
  auto channels = speech.write("channels.wav", wav_claiming(65535, 16000, 32000, second)).string();
  // 100 minutes of 16 kHz samples, as a sparse file: the length alone refuses it.
  auto long_wav = speech.write("long.wav", wav_claiming(1, 16000, 192000000, second));
  std::filesystem::resize_file(long_wav, 44 + 192000000);
  const std::string fifo = speech.root() + "/fifo.wav";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::vector<std::string> base = {"--transcribe", "--model", "whisper-base", "--models-root", speech.root()};
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--wav", hostile_rate}, "unsupported sample rate 4294967295 Hz (8000 to 384000 Hz are taken)"},
      {{"--pcm", pcm, "--rate", "1"}, "unsupported sample rate 1 Hz (8000 to 384000 Hz are taken)"},
      {{"--pcm", pcm, "--rate", "4294967295"}, "unsupported sample rate 4294967295 Hz (8000 to 384000 Hz are taken)"},
      {{"--wav", "/dev/zero"}, "cannot read /dev/zero: not a regular file"},
      {{"--wav", fifo}, "cannot read " + fifo + ": not a regular file"},
      {{"--wav", channels}, "WAV has 65535 channels; at most 64 are read"},
      {{"--wav", long_wav.string()}, "the audio is longer than 90 minutes"},
  };
  for (const auto& c : cases) {
    auto args = base;
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto run = speech.run(args, {{{"text", " never"}}});
    SCOPED_TRACE(c.error);
    EXPECT_EQ(run.out, result_line(c.error));
    EXPECT_EQ(run.status.code, 1);
  }
  EXPECT_TRUE(speech.calls().empty());
}

// A data chunk that claims more than the file holds is read as far as the file goes; a FIFO in
// a recording's place is refused rather than waited on.
TEST(TranscribeMode, DataChunksAreReadAsFarAsTheFileGoes) {
  FakeSpeech speech;
  speech.install("whisper-base");
  const std::vector<std::string> base = {"--transcribe", "--model", "whisper-base", "--models-root", speech.root()};
  struct Case {
    const char* name;
    std::string bytes;
    int samples;
  } cases[] = {
      {"oversized.wav", wav_claiming(1, 16000, 0xFFFFFFFFu, std::string(32000, '\0')), 16000},
      {"truncated.wav", wav_claiming(1, 16000, 32000, std::string(19999, '\0')), 9999},
      {"stereo-oversized.wav", wav_claiming(2, 48000, 0xFFFFFFF0u, std::string(48000 * 4, '\0')), 16000},
  };
  for (const auto& c : cases) {
    speech.clear_calls();
    auto args = base;
    args.insert(args.end(), {"--wav", speech.write(c.name, c.bytes).string()});
    auto t = transcript_of(speech.run(args, {{{"text", " fine"}}}));
    ASSERT_TRUE(t.is_object()) << c.name;
    EXPECT_EQ(t["text"], "fine") << c.name;
    ASSERT_EQ(speech.calls().size(), 1u) << c.name;
    EXPECT_EQ(speech.calls()[0]["samples"], std::max(c.samples, 16000)) << c.name;  // padded to one second
    EXPECT_FLOAT_EQ(t["audio_s"].get<float>(), static_cast<float>(c.samples) / 16000) << c.name;
  }
  const std::string fifo = speech.root() + "/audio.pcm";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto args = base;
  args.insert(args.end(), {"--pcm", fifo, "--rate", "16000"});
  EXPECT_EQ(speech.run(args, {}).out, R"(RESULT {"ok":false,"transcript":null,"error":"Could not read the recording: not a regular file"})"
                                      "\n");
}

TEST(TranscribeMode, LibraryOutputOnStandardOutputNeverSpoilsTheLine) {
  FakeSpeech speech;
  for (const char* model : {"whisper-base", "parakeet-v3-int8"}) {
    speech.install(model);
    auto run = speech.run({"--transcribe", "--model", model, "--models-root", speech.root()}, {{{"text", " clean"}}},
                          std::string(3200 * 4, '\0'), true);
    auto t = transcript_of(run);
    ASSERT_TRUE(t.is_object()) << model;
    EXPECT_EQ(t["text"], "clean");
  }
}

TEST(TranscribeMode, TheParentReadsTheRealChild) {
  FakeSpeech speech;
  speech.install("whisper-base");
  process::Command cmd(desktop_bin_dir() + "/corvessa-desktop");
  cmd.args({"--transcribe", "--model", "whisper-base", "--models-root", speech.root(), "--language", "fr"})
      .env("CORVESSA_SPEECH_LIBS", desktop_bin_dir() + "/tests/fakes/speech")
      .env("CORVESSA_FAKE_SPEECH", nlohmann::json({{"pieces", {{{"text", " bonjour"}}}}}).dump());
  auto t = speech::read_transcriber_result(cmd, std::string(8000 * 4, '\0'), 600);
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->text, "bonjour");
  EXPECT_EQ(t->language, "fr");
  EXPECT_EQ(t->audio_s, 0.5f);
}


// Without the override the program takes the libraries the build laid out beside it: the real
// Whisper reads the model file (of the right size, all zeros) and refuses it.
TEST(TranscribeMode, TheLibrariesBesideTheProgramServeWithoutTheOverride) {
  FakeSpeech speech;
  speech.install("whisper-base");
  process::Command cmd(desktop_bin_dir() + "/corvessa-desktop");
  cmd.args({"--transcribe", "--model", "whisper-base", "--models-root", speech.root()})
      .env_remove("CORVESSA_SPEECH_LIBS")
      .env_remove("CORVESSA_FAKE_SPEECH");
  auto t = speech::read_transcriber_result(cmd, std::string(3200 * 4, '\0'), 600);
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().starts_with("Could not load the Whisper model (the library could not read ")) << t.error();
}

// A library that cannot be used is no reason to throw the model away.
TEST(TranscribeMode, ALibraryThatCannotBeLoadedSaysSo) {
  FakeSpeech speech;
  speech.install("whisper-base");
  speech.install("parakeet-v3-int8");
  auto empty_libs = speech.write("no-libs/readme", "").parent_path().string();
  struct Case {
    std::string model, error_start;
  } cases[] = {
      {"whisper-base", "The speech library could not be loaded: "},
      {"parakeet-v3-int8", "The speech library could not be loaded: "},
  };
  for (const auto& c : cases) {
    auto run = run_desktop({"--transcribe", "--model", c.model, "--models-root", speech.root()}, std::string(64, '\0'),
                           {{"CORVESSA_SPEECH_LIBS", empty_libs}});
    ASSERT_TRUE(run.out.starts_with("RESULT ")) << run.out;
    auto wire = read_wire(run.out.substr(7));
    EXPECT_EQ(wire["ok"], false);
    EXPECT_TRUE(wire["error"].get<std::string>().starts_with(c.error_start)) << wire["error"];
  }
}

}  // namespace
}  // namespace pellakin::desktop
