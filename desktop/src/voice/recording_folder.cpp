#include "desktop/src/voice/recording_folder.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/core/uuid_text.hpp"
#include "base/fs/files.hpp"
#include "base/json/json.hpp"

namespace pellakin::desktop::voice {

std::optional<std::filesystem::path> recording_folder(const std::filesystem::path& data_dir, const std::string& id) {
  if (!is_hyphenated_uuid(id)) return std::nullopt;
  std::string lower = id;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return data_dir / "voice_recordings" / lower;
}

std::optional<RecordingInfo> recording_meta(const std::filesystem::path& data_dir, const std::string& id) {
  auto folder = recording_folder(data_dir, id);
  if (!folder) return std::nullopt;
  auto text = fs::read_file(*folder / "meta.json");
  if (!text) return std::nullopt;
  auto value = json::parse(*text);
  if (!value || !value->is_object()) return std::nullopt;
  RecordingInfo info;
  info.folder = *folder;
  const auto& v = *value;
  auto id_it = v.find("id");
  auto rate_it = v.find("rate");
  auto started_it = v.find("started_at_ms");
  if (id_it == v.end() || !id_it->is_string() || rate_it == v.end() || !rate_it->is_number_unsigned() ||
      started_it == v.end() || !started_it->is_number_unsigned())
    return std::nullopt;
  const auto rate = rate_it->get<uint64_t>();
  if (rate == 0 || rate > UINT32_MAX) return std::nullopt;
  info.meta.id = id_it->get<std::string>();
  info.meta.rate = static_cast<uint32_t>(rate);
  info.meta.started_at_ms = started_it->get<uint64_t>();
  if (auto hint = v.find("project_hint"); hint != v.end() && hint->is_string())
    info.meta.project_hint = hint->get<std::string>();
  std::error_code ec;
  const auto pcm_size = std::filesystem::file_size(*folder / "audio.pcm", ec);
  info.samples = ec ? 0 : pcm_size / 2;
  info.seconds = static_cast<double>(info.samples) / info.meta.rate;
  info.has_ogg = std::filesystem::is_regular_file(*folder / "audio.ogg", ec);
  return info;
}

void remove_recording(const std::filesystem::path& data_dir, const std::string& id) {
  auto folder = recording_folder(data_dir, id);
  if (!folder) return;
  std::error_code ec;
  std::filesystem::remove_all(*folder, ec);
}

}  // namespace pellakin::desktop::voice
