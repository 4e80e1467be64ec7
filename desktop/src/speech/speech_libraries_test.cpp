// The speech libraries the build lays out in speech/, called with every record we pass them, and
// the refusal of a library of another version. A library is opened once per process, so each
// case runs in a process of its own; a record laid out unlike the library's crashes that process
// (or wakes the address sanitizer), which the exit code shows.
#include "desktop/src/speech/speech_libraries.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "base/testing/temp_dir.hpp"
#include "desktop/src/speech/speech_c_api.hpp"
#include "desktop/src/speech/speech_engines.hpp"

namespace pellakin::desktop::speech {
namespace {

namespace sfs = std::filesystem;

sfs::path test_bin_dir() { return std::getenv("CORVESSA_TEST_BIN_DIR"); }
sfs::path built_speech_dir() { return test_bin_dir() / "speech"; }
sfs::path fake_speech_dir() { return test_bin_dir() / "tests/fakes/speech"; }

// Runs `body` in a child with the speech libraries of `libs` and the fake script `script`; the
// child prints "[text]" of what `body` answers and ends with 0 when it answered an error. Folders
// the child needs are made by `body` and gone before it returns (the child ends without
// destructors).
void expect_refused(const sfs::path& libs, const std::string& script, const std::function<std::string()>& body,
                    const std::string& error_pattern) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv("CORVESSA_SPEECH_LIBS", libs.c_str(), 1);
        ::setenv("CORVESSA_FAKE_SPEECH", script.c_str(), 1);
        std::string answer = body();
        std::fprintf(stderr, "[%s]", answer.c_str());
        std::fflush(stderr);
        std::_Exit(answer == "loaded" ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), error_pattern);
}

template <class T>
std::string answer_of(const Result<T>& r) {
  return r ? "loaded" : r.error();
}

// `load` with the speech libraries of a folder that `fill` lays out first.
template <class Load>
std::string with_libraries(const std::function<void(const sfs::path&)>& fill, Load load) {
  pellakin::testing::TempDir libs;
  fill(libs.path());
  ::setenv("CORVESSA_SPEECH_LIBS", libs.path().c_str(), 1);
  return answer_of(load());
}

const sfs::path kNoModelFolder = "/nonexistent/corvessa-speech-test";

TEST(RealSpeechLibrariesDeathTest, TheRecognizerDetectorAndDiarizerRefuseMissingModels) {
  expect_refused(built_speech_dir(), "{}", [] { return answer_of(load_parakeet(kNoModelFolder)); },
                 "\\[Could not load the Parakeet model. Delete it and download it again.\\]");
  expect_refused(built_speech_dir(), "{}", [] { return answer_of(load_silero_vad(kNoModelFolder / "silero_vad.onnx")); },
                 "\\[the detector could not be created\\]");
  expect_refused(built_speech_dir(), "{}",
                 [] { return answer_of(load_speaker_diarizer(kNoModelFolder / "seg.onnx", kNoModelFolder / "emb.onnx")); },
                 "\\[the diarizer could not be created\\]");
}

TEST(RealSpeechLibrariesDeathTest, WhisperRefusesAFileThatIsNoModel) {
  expect_refused(built_speech_dir(), "{}",
                 [] {
                   pellakin::testing::TempDir dir;
                   return answer_of(load_whisper(dir.write("ggml-base.bin", "these bytes are not a ggml model\n")));
                 },
                 "\\[Could not load the Whisper model \\(the library could not read .*ggml-base.bin\\)\\. "
                 "Delete it and download it again.\\]");
}

// The real library throws on model files it cannot parse; the user must hear how to mend it.
TEST(RealSpeechLibrariesDeathTest, ParakeetRefusesDamagedModelFiles) {
  expect_refused(built_speech_dir(), "{}",
                 [] {
                   pellakin::testing::TempDir dir;
                   for (const char* name : {"encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx"})
                     dir.write(name, "these bytes are not an onnx model\n");
                   dir.write("tokens.txt", "<blk> 0\na 1\n");
                   return answer_of(load_parakeet(dir.path()));
                 },
                 "\\[Could not load the Parakeet model \\(.*encoder.int8.onnx.*\\)\\. "
                 "Delete it and download it again.\\]");
}

// The records Whisper fills and takes back, read through our declarations: a member out of place
// reads another member's default.
TEST(RealSpeechLibrariesDeathTest, WhisperFillsOurRecordsMemberForMember) {
  expect_refused(built_speech_dir(), "{}",
                 [] {
                   auto lib = whisper_library();
                   if (!lib) return lib.error();
                   WhisperContextDefaultParamsFn context_defaults = nullptr;
                   WhisperFullDefaultParamsFn full_defaults = nullptr;
                   LibrarySymbols take{*lib, {}};
                   take(context_defaults, "whisper_context_default_params");
                   take(full_defaults, "whisper_full_default_params");
                   if (auto all = take.status(); !all) return all.error();
                   const whisper_context_params c = context_defaults();
                   const whisper_full_params f = full_defaults(WHISPER_SAMPLING_GREEDY);
                   return fmt::format("context {} {} {}; full {} {} {} {} {} {}", c.dtw_n_top, c.dtw_aheads.n_heads,
                                      c.dtw_mem_size, f.n_max_text_ctx, f.language ? f.language : "(null)",
                                      f.greedy.best_of, f.grammar_penalty, f.vad_params.speech_pad_ms,
                                      f.vad_params.samples_overlap);
                 },
                 "\\[context -1 0 134217728; full 16384 en 5 100 30 0.1\\]");
}

// Only the libraries' own words: no advice to throw the model away.
TEST(RealSpeechLibrariesDeathTest, ALibraryOfAnotherVersionOrNoneIsRefusedBeforeAnyCall) {
  const std::string older = nlohmann::json{{"version", {{"sherpa", "1.12.0"}, {"whisper", "1.7.2"}}}}.dump();
  expect_refused(fake_speech_dir(), older, [] { return answer_of(load_parakeet(kNoModelFolder)); },
                 "\\[The speech library is version 1\\.12\\.0; this build needs 1\\.13\\.4\\.\\]");
  expect_refused(fake_speech_dir(), older, [] { return answer_of(load_whisper(kNoModelFolder / "ggml-base.bin")); },
                 "\\[The speech library is version 1\\.7\\.2; this build needs 1\\.9\\.1\\.\\]");
  // sherpa-onnx beside a runtime of another release: the runtime is asked first.
  expect_refused(fake_speech_dir(), "{}",
                 [] {
                   return with_libraries(
                       [](const sfs::path& libs) {
                         sfs::create_symlink(fake_speech_dir() / "libsherpa-onnx-c-api.so",
                                             libs / "libsherpa-onnx-c-api.so");
                         sfs::create_symlink(test_bin_dir() / "tests/fakes/other-onnxruntime/libonnxruntime.so",
                                             libs / "libonnxruntime.so");
                       },
                       [] { return load_silero_vad(kNoModelFolder / "silero_vad.onnx"); });
                 },
                 "\\[The speech library is version 1\\.20\\.0; this build needs 1\\.27\\.0\\.\\]");
  auto nothing = [](const sfs::path&) {};
  expect_refused(fake_speech_dir(), "{}",
                 [&] { return with_libraries(nothing, [] { return load_whisper(kNoModelFolder / "ggml-base.bin"); }); },
                 "\\[The speech library could not be loaded: .*libwhisper.so: cannot open shared object file.*\\]");
  expect_refused(fake_speech_dir(), "{}",
                 [&] { return with_libraries(nothing, [] { return load_silero_vad(kNoModelFolder / "silero_vad.onnx"); }); },
                 "\\[The speech library could not be loaded: .*libsherpa-onnx-c-api.so.*\\]");
}

}  // namespace
}  // namespace pellakin::desktop::speech
