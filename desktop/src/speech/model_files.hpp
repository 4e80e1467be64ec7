#pragma once
// Downloadable model files and the proof that one is complete: its size and its digest, either
// SHA-256 or SHA-1 of the bytes, or git's blob id (SHA-1 over "blob {size}\0" and the bytes).
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/core/result.hpp"
#include "base/crypto/sha1.hpp"
#include "base/crypto/sha256.hpp"
#include "desktop/src/speech/speech_models.hpp"

namespace pellakin::desktop::speech {

// The public model hub's base address, without a trailing "/": the one set for tests, else
// CORVESSA_MODEL_HUB_URL, else the public hub.
std::string model_hub_url();
void set_model_hub_override(std::string base);

// The speaker-separation files and the voice-activity model, each under its model's folder.
// Their addresses are paths under the hub (helper_model_files makes them whole).
const ModelFile& segmentation_model_file();
const ModelFile& embedding_model_file();
const ModelFile& silero_vad_file();
std::filesystem::path segmentation_model_path(const std::filesystem::path& data_dir);
std::filesystem::path embedding_model_path(const std::filesystem::path& data_dir);
std::filesystem::path silero_vad_path(const std::filesystem::path& data_dir);
// A test's download address: plain http to 127.0.0.1 and a port, with nothing in it that could
// name another host.
bool test_hub_address(std::string_view url);
// The record a file is checked against: the built-in one, or, where CORVESSA_SPEECH_MODEL_CATALOGUE
// names the file ({"<name>":{"size":N,"digest":"<hex>"}}), that size and digest. That test
// catalogue counts only while the hub every model file comes from is a test hub on 127.0.0.1.
ModelFile checked_record(const ModelFile& built_in);
// The line the log gets about that catalogue: empty when none is set.
std::string speech_model_catalogue_note();

// One downloadable helper model of media transcription: its id (its folder's name) and its file.
struct HelperModel {
  std::string id;
  const ModelFile& (*file)();
};
const HelperModel& voice_activity_model();
// Segmentation, then embedding.
const std::vector<HelperModel>& speaker_models();
// The model's file as it is fetched: the checked record with its whole hub address.
std::vector<ModelFile> helper_model_files(const HelperModel& model);
// A speech model's files as they are fetched and checked: each file's checked record (a test
// catalogue may replace size and digest) at the model hub's address.
std::vector<ModelFile> speech_model_files(const SpeechModel& model);

// A running digest; a git blob's already holds its header for the expected size.
using Hasher = std::variant<crypto::Sha256, crypto::Sha1>;
Hasher hasher_new(DigestKind kind, uint64_t expected_size);
void hasher_update(Hasher& hasher, std::string_view bytes);
std::string hasher_finish_hex(Hasher&& hasher);
// The whole file through one 1 MiB buffer: the running digest (more may be fed) and the bytes read.
Result<std::pair<Hasher, uint64_t>> hash_file(const std::filesystem::path& path, DigestKind kind,
                                              uint64_t expected_size);

// The file has exactly the record's size and digest; any error is false.
bool model_file_complete(const std::filesystem::path& path, const ModelFile& record);
// The file has the record's size and, where the record pins a digest, that digest. A file is read
// once: the answer is kept while its inode, size and times stay the same.
bool model_file_sound(const std::filesystem::path& path, const ModelFile& record);
// model_file_sound's answer when it needs no reading now (the size is wrong, no digest is pinned,
// or the file was read as it is); else nothing, and the file is read on a worker of its own so
// that a caller on the main thread never waits for a digest of hundreds of MB.
std::optional<bool> model_file_sound_known(const std::filesystem::path& path, const ModelFile& record);
// Keeps the answer "sound" for a file that was just checked as it was written.
void remember_sound_file(const std::filesystem::path& path, const ModelFile& record);
// Every file of the model is sound (model_file_sound), as the tray judges it. Blocks while a
// file not judged before, or changed since, is read.
bool model_files_sound(const std::filesystem::path& root, const SpeechModel& model);
// Segmentation first; the embedding file is not read when that one fails.
bool diarization_models_ready(const std::filesystem::path& data_dir);

}  // namespace pellakin::desktop::speech
