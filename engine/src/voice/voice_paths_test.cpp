// Program search order, the model an engine uses, and the installed-size window of one file.
#include "engine/src/voice/voice_paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/process/process.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/testing/vault_engine.hpp"

namespace pellakin::voice {
namespace {

namespace fs = std::filesystem;

void program_in(const fs::path& folder, const std::string& name) {
  fs::create_directories(folder);
  std::ofstream(folder / name) << "#!/bin/sh\n";
  fs::permissions(folder / name, fs::perms::owner_all);
}

TEST(VoicePaths, SearchesAbsoluteFoldersNameByName) {
  testing::TempDir dir;
  const std::string a = (dir / "a").string(), b = (dir / "b").string();
  program_in(a, "whisper-cpp");
  program_in(b, "whisper-cli");
  // whisper-cli wins though whisper-cpp lies in an earlier folder.
  EXPECT_EQ(search_program({"whisper-cli", "whisper-cpp"}, a + ":" + b, {}), b + "/whisper-cli");
  EXPECT_EQ(search_program({"whisper-cpp"}, "a:" + b, {a}), a + "/whisper-cpp");  // "a" is relative: skipped
  EXPECT_EQ(search_program({"whisper-cli"}, "", {b}), b + "/whisper-cli");
  EXPECT_EQ(search_program({"whisper-cli"}, a, {"relative"}), std::nullopt);
  fs::create_directories(dir / "c:d");
  program_in(dir / "c:d", "whisper-cli");
  EXPECT_EQ(search_program({"whisper-cli"}, b, {(dir / "c:d").string()}), std::nullopt);  // a folder with ":"

  testing::ScopedEnv home("HOME", (dir / "home").string() + "/");
  program_in(dir / "home" / ".local" / "bin", "sherpa-onnx-offline");
  EXPECT_EQ(find_sherpa_offline(dir / "data", a), (dir / "home").string() + "/.local/bin/sherpa-onnx-offline");
}

TEST(VoicePaths, TheHelpersFolderComesBeforeTheSearchPath) {
  testing::TempDir dir;
  const std::string path = (dir / "path").string();
  program_in(path, "whisper-cli");
  program_in(path, "whisper-server");
  program_in(dir / "helpers", "whisper-server");
  std::ofstream(dir / "helpers" / "whisper-cli") << "not a program";  // no execute bit: not taken
  testing::ScopedEnv helpers("PELLAKIN_VOICE_HELPERS", (dir / "helpers").string());
  EXPECT_EQ(find_voice_program({"whisper-server"}, path, {}), (dir / "helpers" / "whisper-server").string());
  EXPECT_EQ(find_whisper_cli(path), path + "/whisper-cli");
  program_in(dir / "helpers", "whisper-cpp");
  // A name found in the helpers folder wins over an earlier name on the search path.
  EXPECT_EQ(find_whisper_cli(path), (dir / "helpers" / "whisper-cpp").string());
}

// The programs the build puts beside the engine run there with the libraries beside them.
TEST(VoicePaths, TheBuiltWhisperProgramsRunFromTheHelpersFolder) {
  const char* bin_dir = std::getenv("PELLAKIN_TEST_BIN_DIR");
  ASSERT_NE(bin_dir, nullptr) << "PELLAKIN_TEST_BIN_DIR is set by ctest: run this test through it";
  const fs::path helpers = fs::path(bin_dir) / "pellakin-helpers";
  for (const char* name : {"whisper-cli", "whisper-server"}) {
    process::Command help((helpers / name).string());
    help.arg("--help");
    auto ran = process::run(std::move(help), {.timeout = std::chrono::seconds(60)});
    ASSERT_TRUE(ran) << name << ": " << ran.error();
    EXPECT_TRUE(ran->status.success()) << name << ": " << ran->err;
    EXPECT_NE((ran->out + ran->err).find("usage: "), std::string::npos) << name << ": " << ran->out << ran->err;
  }
}

TEST(VoicePaths, ResolvesTheModelOfEachEngine) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"whisper-cli", "small", "small"},     {"whisper-cli", "parakeet-v2-int8", "base"},
      {"parakeet", "small", "parakeet-v3-int8"}, {"parakeet", "parakeet-v2-int8", "parakeet-v2-int8"},
      {"whisper-cli", "nope", "base"},       {"endpoint", "base", "(none)"},
      {"whisper", "base", "(none)"},
  };
  for (const auto& [engine, model, expected] : cases) {
    const db::VoiceModel* m = resolve_voice_model(engine, model);
    EXPECT_EQ(m ? std::string(m->name) : "(none)", expected) << engine << " " << model;
  }
  EXPECT_EQ(whisper_language("pt-br"), "pt");
  EXPECT_EQ(whisper_language("auto"), "auto");
}

TEST(VoicePaths, ASingleFileCountsWithinItsSizeWindowAndNotThroughALink) {
  testing::TempDir dir;
  const db::VoiceModel* base = *db::find_voice_model("base");
  EXPECT_EQ(model_lower_bound(*base), 141452815u);
  EXPECT_EQ(largest_model_file(*base), 156342585u);
  fs::path file = model_location(dir.path(), *base);
  fs::create_directories(file.parent_path());
  std::ofstream(file).close();
  for (uint64_t size : {141452815ull, 156342585ull}) {
    fs::resize_file(file, size);
    EXPECT_EQ(installed_model_path(dir.path(), *base), file) << size;
  }
  for (uint64_t size : {141452814ull, 156342586ull}) {
    fs::resize_file(file, size);
    EXPECT_EQ(installed_model_path(dir.path(), *base), std::nullopt) << size;
  }
  fs::resize_file(file, 148897792);
  fs::rename(file, dir / "real.bin");
  fs::create_symlink(dir / "real.bin", file);
  EXPECT_EQ(installed_model_path(dir.path(), *base), std::nullopt);
}

}  // namespace
}  // namespace pellakin::voice
