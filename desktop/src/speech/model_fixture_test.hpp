#pragma once
// A speech model for tests: small files of known bytes in the model's folder, and the test
// catalogue (CORVESSA_SPEECH_MODEL_CATALOGUE) that names their sizes and digests. The catalogue
// counts only while the model hub is a test hub on 127.0.0.1 (CORVESSA_MODEL_HUB_URL).
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/src/speech/model_files.hpp"
#include "desktop/src/speech/speech_models.hpp"

namespace pellakin::desktop::speech {

inline constexpr const char* kStandInModelHub = "http://127.0.0.1:9";

// Writes the files under `data_dir`; `damaged`: one byte of each differs from what the catalogue
// names, the size stays. Answers the catalogue's text.
inline std::string write_stand_in_model(const std::filesystem::path& data_dir, const SpeechModel& model,
                                        bool damaged = false) {
  nlohmann::json catalogue = nlohmann::json::object();
  const auto folder = models_dir(data_dir, model.id);
  std::filesystem::create_directories(folder);
  for (const auto& file : model.files) {
    std::string bytes(70'000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919 + file.name.size()) % 253);
    Hasher hasher = hasher_new(file.kind, bytes.size());
    hasher_update(hasher, bytes);
    catalogue[file.name] = {{"size", bytes.size()}, {"digest", hasher_finish_hex(std::move(hasher))}};
    if (damaged) bytes[40'000] ^= 0x01;
    const auto path = folder / file.name;
    const auto temp = folder / (file.name + ".writing");
    std::ofstream(temp, std::ios::binary) << bytes;
    std::filesystem::rename(temp, path);  // a new file, as a download leaves it
  }
  return catalogue.dump();
}

}  // namespace pellakin::desktop::speech
