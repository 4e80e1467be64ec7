#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/crypto/sha1.hpp"
#include "base/crypto/sha256.hpp"
#include "base/testing/eventually.hpp"
#include "base/testing/temp_dir.hpp"
#include "desktop/src/speech/model_files.hpp"
#include "desktop/src/voice/voice_status.hpp"

namespace pellakin::desktop::voice {
namespace {

using pellakin::testing::TempDir;

void write_model_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A Whisper model counts as installed only with the bytes its published SHA-1 names; the test
// catalogue stands in for the published size and digest (the real files are hundreds of MB).
TEST(ModelStatuses, AWhisperModelIsInstalledOnlyWithItsPublishedSha1) {
  TempDir data;
  std::string bytes(70'000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919) % 253);
  const nlohmann::json catalogue = {{"ggml-base.bin", {{"size", bytes.size()}, {"digest", crypto::sha1_hex(bytes)}}}};
  ::setenv("CORVESSA_SPEECH_MODEL_CATALOGUE", catalogue.dump().c_str(), 1);
  speech::set_model_hub_override("http://127.0.0.1:9");
  // The digest is read on a worker: checking first, then the answer.
  auto base_installed = [&] {
    std::optional<bool> installed;
    EXPECT_TRUE(pellakin::testing::eventually([&] {
      for (const auto& m : speech_model_statuses(data.path()))
        if (m.id == "whisper-base" && !m.checking) installed = m.installed;
      return installed.has_value();
    }));
    return installed.value_or(false);
  };
  auto base_checking = [&] {
    for (const auto& m : speech_model_statuses(data.path()))
      if (m.id == "whisper-base") return m.checking && !m.installed;
    return false;
  };
  const auto model = data.path() / "models/whisper-base/ggml-base.bin";
  EXPECT_FALSE(base_installed());
  EXPECT_FALSE(base_checking());  // no file: nothing to read
  write_model_bytes(model, bytes);
  EXPECT_TRUE(base_checking());
  EXPECT_TRUE(base_installed());
  EXPECT_FALSE(base_checking());
  EXPECT_TRUE(base_installed());  // the answer kept for the unchanged file

  std::string spoiled = bytes;
  spoiled[40'000] ^= 0x01;
  write_model_bytes(data.path() / "spoiled", spoiled);
  std::filesystem::rename(data.path() / "spoiled", model);
  EXPECT_TRUE(base_checking());
  EXPECT_FALSE(base_installed());
  // Its size alone would pass.
  EXPECT_TRUE(speech::model_files_sized(model.parent_path(), speech::speech_model_files(*speech::find_speech_model("whisper-base"))));
  write_model_bytes(model, bytes);  // written again in place
  EXPECT_TRUE(base_installed());

  speech::set_model_hub_override("");
  ::unsetenv("CORVESSA_SPEECH_MODEL_CATALOGUE");
}

// A Parakeet model whose tokens.txt has the right size but other bytes is damaged: not installed,
// as the transcriber would find it. The three large files stand in through the test catalogue;
// tokens.txt keeps its real size and published digest.
TEST(ModelStatuses, AParakeetModelWithADamagedFileIsNotInstalled) {
  TempDir data;
  const std::string small = "stand-in";
  nlohmann::json catalogue = nlohmann::json::object();
  for (const char* name : {"encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx"})
    catalogue[name] = {{"size", small.size()}, {"digest", crypto::sha256_hex(small)}};
  ::setenv("CORVESSA_SPEECH_MODEL_CATALOGUE", catalogue.dump().c_str(), 1);
  speech::set_model_hub_override("http://127.0.0.1:9");
  const auto folder = data.path() / "models/parakeet-v3-int8";
  for (const char* name : {"encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx"})
    write_model_bytes(folder / name, small);
  write_model_bytes(folder / "tokens.txt", std::string(93'939, 'x'));
  std::optional<bool> installed;
  EXPECT_TRUE(pellakin::testing::eventually([&] {
    for (const auto& m : speech_model_statuses(data.path()))
      if (m.id == "parakeet-v3-int8" && !m.checking) installed = m.installed;
    return installed.has_value();
  }));
  EXPECT_EQ(installed, false);
  speech::set_model_hub_override("");
  ::unsetenv("CORVESSA_SPEECH_MODEL_CATALOGUE");
}

}  // namespace
}  // namespace pellakin::desktop::voice
