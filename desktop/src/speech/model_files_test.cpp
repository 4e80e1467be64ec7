#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/crypto/sha1.hpp"
#include "base/process/process.hpp"
#include "base/testing/temp_dir.hpp"
#include "desktop/src/speech/model_files.hpp"

namespace pellakin::desktop::speech {
namespace {

using pellakin::testing::TempDir;

std::filesystem::path put_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

std::string git_blob_id(const std::filesystem::path& path) {
  process::Command git("git");
  git.args({"hash-object", path.string()});
  auto out = process::run(std::move(git));
  return out && out->status.success() ? out->out.substr(0, 40) : "git failed";
}

std::string digest_of(const std::filesystem::path& path, DigestKind kind, uint64_t size) {
  auto hashed = hash_file(path, kind, size);
  return hashed ? hasher_finish_hex(std::move(hashed->first)) : hashed.error();
}

TEST(ModelDigests, GitBlobIdsMatchGitAndPiecesMatchTheWhole) {
  TempDir tmp;
  std::string big(300'000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) % 251);
  for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"empty", ""}, {"abc", "abc"}, {"nul", std::string("a\0b", 3)}, {"big", big}}) {
    auto path = put_bytes(tmp / name, bytes);
    EXPECT_EQ(digest_of(path, DigestKind::git_blob, bytes.size()), git_blob_id(path)) << name;
    EXPECT_EQ(digest_of(path, DigestKind::sha1, bytes.size()), crypto::sha1_hex(bytes)) << name;
    // Fed in odd pieces across the 64-byte blocks, the same digest.
    for (auto kind : {DigestKind::sha256, DigestKind::git_blob, DigestKind::sha1}) {
      auto hasher = hasher_new(kind, bytes.size());
      for (std::size_t at = 0, step = 1; at < bytes.size(); at += step, step = step * 3 % 97 + 1)
        hasher_update(hasher, std::string_view(bytes).substr(at, step));
      EXPECT_EQ(hasher_finish_hex(std::move(hasher)), digest_of(path, kind, bytes.size())) << name;
    }
  }
  EXPECT_EQ(digest_of(tmp / "empty", DigestKind::sha256, 0),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The expected size, not the bytes read, goes into the header.
  EXPECT_NE(digest_of(tmp / "abc", DigestKind::git_blob, 4), digest_of(tmp / "abc", DigestKind::git_blob, 3));
  EXPECT_EQ(digest_of(tmp / "missing", DigestKind::sha256, 0), "No such file or directory");
}

TEST(ModelDigests, CompletenessNeedsTheSizeAndTheDigest) {
  TempDir tmp;
  const std::string bytes = "model bytes";
  auto path = put_bytes(tmp / "m.onnx", bytes);
  ModelFile record{DigestKind::git_blob, git_blob_id(path), "m.onnx", "", bytes.size()};
  EXPECT_TRUE(model_file_complete(path, record));
  auto longer = record;
  longer.size += 1;
  EXPECT_FALSE(model_file_complete(path, longer));
  auto other = record;
  other.digest[0] = other.digest[0] == '0' ? '1' : '0';
  EXPECT_FALSE(model_file_complete(path, other));
  EXPECT_FALSE(model_file_complete(tmp / "absent", record));
  // The speaker files: a missing folder is simply not ready; a short segmentation file stops
  // the check before the embedding file is read (that one is unreadable and would fail anyway).
  EXPECT_FALSE(diarization_models_ready(tmp / "data"));
  put_bytes(segmentation_model_path(tmp / "data"), std::string(segmentation_model_file().size - 1, 'x'));
  EXPECT_FALSE(diarization_models_ready(tmp / "data"));
  EXPECT_EQ(segmentation_model_path(tmp / "data"), tmp / "data" / "models" / "pyannote-segmentation-3-0" / "model.onnx");
  EXPECT_EQ(embedding_model_path(tmp / "data").parent_path().filename(), "speaker-campplus-en");
  EXPECT_EQ(embedding_model_file().size, 29'597'011u);
  EXPECT_EQ(silero_vad_file().size, 1'807'522u);
  EXPECT_EQ(silero_vad_file().digest.size(), 64u);
}

// The test catalogue swaps a file's size and digest; it must never count where downloads go to
// a real hub, nor behind an address that only starts like a test hub's.
TEST(ModelDigests, TheTestCatalogueCountsOnlyWithATestHub) {
  const struct {
    const char* url;
    bool test_hub;
  } addresses[] = {
      {"http://127.0.0.1:8080", true},           {"http://127.0.0.1:8080/models/x", true},
      {"https://127.0.0.1:8080", false},         {"http://127.0.0.1", false},
      {"http://127.0.0.1:80@evil.example/", false}, {"http://127.0.0.1.evil.example:80/", false},
      {"http://localhost:8080", false},          {"https://huggingface.co", false},
  };
  for (const auto& a : addresses) EXPECT_EQ(test_hub_address(a.url), a.test_hub) << a.url;

  const ModelFile built_in = segmentation_model_file();
  ::setenv("CORVESSA_SPEECH_MODEL_CATALOGUE", R"({"model.onnx":{"size":11,"digest":"ab12"}})", 1);
  set_model_hub_override("http://127.0.0.1:9");
  EXPECT_EQ(checked_record(built_in).size, 11u);
  EXPECT_EQ(checked_record(built_in).digest, "ab12");
  EXPECT_EQ(checked_record(embedding_model_file()).size, embedding_model_file().size);  // not named
  EXPECT_EQ(speech_model_catalogue_note(), "speech models: test catalogue of 1 files from http://127.0.0.1:9");
  set_model_hub_override("http://127.0.0.1:80@evil.example");
  EXPECT_EQ(checked_record(built_in).size, built_in.size);
  EXPECT_EQ(checked_record(built_in).digest, built_in.digest);
  EXPECT_EQ(speech_model_catalogue_note(),
            "speech models: test catalogue refused: the model hub http://127.0.0.1:80@evil.example is not on 127.0.0.1");
  set_model_hub_override("");
  ::unsetenv("CORVESSA_MODEL_HUB_URL");
  EXPECT_EQ(checked_record(built_in).size, built_in.size);  // the public hub
  ::unsetenv("CORVESSA_SPEECH_MODEL_CATALOGUE");
  EXPECT_EQ(speech_model_catalogue_note(), "");
}

}  // namespace
}  // namespace pellakin::desktop::speech
