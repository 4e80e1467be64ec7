#pragma once
// Where the engine keeps its speech models and tools, when a model counts as installed, and
// where the recogniser programs are found.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/src/db/settings_rules.hpp"

namespace pellakin::voice {

namespace fs = std::filesystem;

// "models/whisper" for single-file models, "models/parakeet" for multi-file ones.
fs::path models_folder(const fs::path& data_dir, const db::VoiceModel& model);
// The model's file ("ggml-{id}.bin") or folder (named by the id).
fs::path model_location(const fs::path& data_dir, const db::VoiceModel& model);

// Nominal size: MiB times 2^20 for one file, the sum of the files otherwise.
uint64_t model_total_bytes(const db::VoiceModel& model);
// The largest one downloaded file may be: about 105 % of a single file, the largest of several.
uint64_t largest_model_file(const db::VoiceModel& model);
// The smallest a single downloaded file may be (about 95 %).
uint64_t model_lower_bound(const db::VoiceModel& model);

// The installed file or folder, or none; symbolic links in place of either do not count.
std::optional<fs::path> installed_model_path(const fs::path& data_dir, const db::VoiceModel& model);

// The first of `names` found (every folder tried for one name before the next) along the
// absolute entries of `path_value`, then the absolute `extra` folders.
std::optional<std::string> search_program(const std::vector<std::string>& names, std::string_view path_value,
                                          const std::vector<std::string>& extra);
// The folder of the engine's own programs, searched before the search path: the value of
// PELLAKIN_VOICE_HELPERS when it is set and not empty, else "pellakin-helpers" beside the running
// executable (where the build and the install put whisper-cli and whisper-server).
std::optional<fs::path> voice_helpers_folder();
// The first of `names` in the helpers folder, else `search_program`.
std::optional<std::string> find_voice_program(const std::vector<std::string>& names, std::string_view path_value,
                                              const std::vector<std::string>& extra);
// "whisper-cli" or "whisper-cpp", the helpers folder first.
std::optional<std::string> find_whisper_cli(std::string_view path_value);
// "tools/sherpa-onnx/bin/sherpa-onnx-offline" in the data folder.
fs::path installed_sherpa_program(const fs::path& data_dir);
// The engine's own copy first (a regular file, execute bit not needed), then the search.
std::optional<std::string> find_sherpa_offline(const fs::path& data_dir, std::string_view path_value);

// The catalogue model an engine uses for the `voice.model` setting; none for engines without one.
const db::VoiceModel* resolve_voice_model(std::string_view engine, std::string_view model);

// The text before the first "-" ("pt-br" -> "pt").
std::string whisper_language(std::string_view language);

}  // namespace pellakin::voice
