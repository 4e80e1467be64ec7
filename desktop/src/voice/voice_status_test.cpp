#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <limits>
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

// The reply's bytes as the tray page reads them: every member in order, the float rules, and a
// model's "checking" only while its digest is read.
TEST(VoiceStatusReply, EveryMemberInItsOrderAndForm) {
  VoiceStatusSnapshot s;
  s.phase = "recording";
  s.mode = "note";
  s.seconds = 1.0f / 3;
  s.level = std::numeric_limits<float>::infinity();
  s.draft = Json{{"text", "hi"}};
  s.error = "no mic";
  s.models = {ModelStatus{"m1", "One", "whisper", 10, true, false, 2, "MIT", {"en", "de"}},
              ModelStatus{"m2", "Two", "parakeet", 20, false, true, 0, "", {}}};
  s.downloading = DownloadProgress{"m2", 5, 20, "a.bin"};
  s.note_hotkey_ok = true;
  s.parakeet_languages = {"bg"};
  EXPECT_EQ(json::write(voice_status_json(s)),
            R"({"phase":"recording","mode":"note","seconds":0.33333334,"level":null,"max_seconds":5400,)"
            R"("draft":{"text":"hi"},"error":"no mic","project_hint":null,)"
            R"("settings":{"model":"parakeet-v3-int8","language":"auto","dictation":false,"dictation_paste":false},)"
            R"("models":[{"id":"m1","label":"One","engine":"whisper","size":10,"installed":true,"partial":2,)"
            R"("license":"MIT","languages":["en","de"]},{"id":"m2","label":"Two","engine":"parakeet","size":20,)"
            R"("installed":false,"partial":0,"license":"","languages":[],"checking":true}],)"
            R"("downloading":{"model":"m2","done":5,"total":20,"file":"a.bin"},"note_hotkey":"Ctrl+Alt+V",)"
            R"("dictation_hotkey":"Ctrl+Alt+D","note_hotkey_ok":true,"dictation_hotkey_ok":false,"accessibility":false,)"
            R"("parakeet_languages":["bg"]})");
}

}  // namespace
}  // namespace pellakin::desktop::voice
