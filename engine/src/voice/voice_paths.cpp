#include "engine/src/voice/voice_paths.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "base/fs/file_info.hpp"
#include "base/process/lookup.hpp"
#include "base/process/self.hpp"
#include "base/text/split.hpp"

namespace pellakin::voice {

namespace {

uint64_t whisper_unit_bytes(const db::VoiceModel& m) {
  // U * 100 is the nominal size in bytes.
  return static_cast<uint64_t>(m.size_mb) * 262144u / 25u;
}

bool is_multi_file(const db::VoiceModel& m) { return !m.files.empty(); }

const std::vector<std::string>& extra_program_folders() {
  static const std::vector<std::string> folders{"/opt/homebrew/bin", "/usr/local/bin"};
  return folders;
}

}  // namespace

fs::path models_folder(const fs::path& data_dir, const db::VoiceModel& model) {
  return data_dir / "models" / (is_multi_file(model) ? "parakeet" : "whisper");
}

fs::path model_location(const fs::path& data_dir, const db::VoiceModel& model) {
  if (is_multi_file(model)) return models_folder(data_dir, model) / std::string(model.name);
  return models_folder(data_dir, model) / fmt::format("ggml-{}.bin", model.name);
}

uint64_t model_total_bytes(const db::VoiceModel& model) {
  if (!is_multi_file(model)) return static_cast<uint64_t>(model.size_mb) * 1048576u;
  uint64_t sum = 0;
  for (const auto& f : model.files) sum += static_cast<uint64_t>(f.bytes);
  return sum;
}

uint64_t largest_model_file(const db::VoiceModel& model) {
  if (!is_multi_file(model)) return whisper_unit_bytes(model) * 105u;
  uint64_t largest = 0;
  for (const auto& f : model.files) largest = std::max(largest, static_cast<uint64_t>(f.bytes));
  return largest;
}

uint64_t model_lower_bound(const db::VoiceModel& model) { return whisper_unit_bytes(model) * 95u; }

std::optional<fs::path> installed_model_path(const fs::path& data_dir, const db::VoiceModel& model) {
  std::error_code ec;
  fs::path where = model_location(data_dir, model);
  if (is_multi_file(model)) {
    if (!fs::is_directory(fs::symlink_status(where, ec))) return std::nullopt;
    for (const auto& f : model.files) {
      fs::path file = where / std::string(f.name);
      if (!fs::is_regular_file(fs::status(file, ec))) return std::nullopt;
      auto size = fs::file_size(file, ec);
      if (ec || size != static_cast<uint64_t>(f.bytes)) return std::nullopt;
    }
    return where;
  }
  if (!fs::is_regular_file(fs::symlink_status(where, ec))) return std::nullopt;
  auto size = fs::file_size(where, ec);
  if (ec || size < model_lower_bound(model) || size > largest_model_file(model)) return std::nullopt;
  return where;
}

std::optional<std::string> search_program(const std::vector<std::string>& names, std::string_view path_value,
                                          const std::vector<std::string>& extra) {
  std::vector<std::string> folders;
  for (std::string_view entry : text::split(path_value, ':')) {
    if (!entry.empty() && entry.front() == '/') folders.emplace_back(entry);
  }
  for (const auto& e : extra) {
    if (!e.empty() && e.front() == '/') folders.push_back(e);
  }
  std::string joined;
  for (const auto& f : folders) {
    if (f.find(':') != std::string::npos) return std::nullopt;
    if (!joined.empty()) joined += ':';
    joined += f;
  }
  if (joined.empty()) return std::nullopt;
  for (const auto& name : names) {
    if (auto hit = process::find_executable(name, joined)) return hit;
  }
  return std::nullopt;
}

std::optional<fs::path> voice_helpers_folder() {
  if (const char* set = std::getenv("PELLAKIN_VOICE_HELPERS"); set && *set) return fs::path(set);
  auto exe = process::current_exe();
  if (!exe) return std::nullopt;
  return fs::path(*exe).parent_path() / "pellakin-helpers";
}

std::optional<std::string> find_voice_program(const std::vector<std::string>& names, std::string_view path_value,
                                              const std::vector<std::string>& extra) {
  if (auto helpers = voice_helpers_folder()) {
    for (const auto& name : names) {
      fs::path candidate = *helpers / name;
      if (pellakin::fs::tool_file_executable(candidate.string())) return candidate.string();
    }
  }
  return search_program(names, path_value, extra);
}

std::optional<std::string> find_whisper_cli(std::string_view path_value) {
  return find_voice_program({"whisper-cli", "whisper-cpp"}, path_value, extra_program_folders());
}

fs::path installed_sherpa_program(const fs::path& data_dir) {
  return data_dir / "tools" / "sherpa-onnx" / "bin" / "sherpa-onnx-offline";
}

std::optional<std::string> find_sherpa_offline(const fs::path& data_dir, std::string_view path_value) {
  std::error_code ec;
  fs::path own = installed_sherpa_program(data_dir);
  if (fs::is_regular_file(fs::symlink_status(own, ec))) return own.string();
  std::vector<std::string> extra = extra_program_folders();
  if (const char* home = std::getenv("HOME")) {
    std::string h(home);
    while (!h.empty() && h.back() == '/') h.pop_back();
    extra.push_back(h + "/.local/bin");
  }
  return search_program({"sherpa-onnx-offline"}, path_value, extra);
}

const db::VoiceModel* resolve_voice_model(std::string_view engine, std::string_view model) {
  std::string_view fallback;
  if (engine == "parakeet") {
    fallback = "parakeet-v3-int8";
  } else if (engine == "whisper-cli") {
    fallback = "base";
  } else {
    return nullptr;
  }
  if (auto found = db::find_voice_model(model); found && (*found)->engine == engine) return *found;
  auto chosen = db::find_voice_model(fallback);
  return chosen ? *chosen : nullptr;
}

std::string whisper_language(std::string_view language) {
  return std::string(language.substr(0, language.find('-')));
}

}  // namespace pellakin::voice
