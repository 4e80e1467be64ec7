#include "desktop/src/voice/recording_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <nlohmann/json.hpp>

#include "base/core/uuid_text.hpp"
#include "base/fs/files.hpp"
#include "base/json/json.hpp"
#include "desktop/src/store/load_or_default.hpp"
#include "base/core/clock.hpp"

namespace pellakin::desktop::voice {
namespace {

// An unsigned JSON integer within `max`; nlohmann reads non-negative literals as unsigned.
std::optional<uint64_t> unsigned_member(const Json& value, uint64_t max) {
  if (!value.is_number_integer()) return std::nullopt;
  if (value.is_number_unsigned()) {
    const auto n = value.get<uint64_t>();
    return n <= max ? std::optional(n) : std::nullopt;
  }
  const auto n = value.get<int64_t>();
  if (n < 0 || static_cast<uint64_t>(n) > max) return std::nullopt;
  return static_cast<uint64_t>(n);
}

std::optional<Meta> read_meta(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  auto id = v.find("id");
  auto rate = v.find("rate");
  auto started = v.find("started_at_ms");
  if (id == v.end() || !id->is_string() || rate == v.end() || started == v.end()) return std::nullopt;
  Meta meta;
  meta.id = id->get<std::string>();
  auto r = unsigned_member(*rate, UINT32_MAX);
  auto s = unsigned_member(*started, UINT64_MAX);
  if (!r || !s) return std::nullopt;
  meta.rate = static_cast<uint32_t>(*r);
  meta.started_at_ms = *s;
  if (auto hint = v.find("project_hint"); hint != v.end() && !hint->is_null()) {
    if (!hint->is_string()) return std::nullopt;
    meta.project_hint = hint->get<std::string>();
  }
  return meta;
}

}  // namespace

uint64_t now_ms() { return static_cast<uint64_t>(now_unix_ms()); }

std::optional<std::filesystem::path> recording_dir(const std::filesystem::path& data_dir, const std::string& id) {
  auto canonical = canonical_uuid(id);
  if (!canonical) return std::nullopt;
  return data_dir / "voice_recordings" / *canonical;
}

std::string meta_json_text(const Meta& meta) {
  Json out = Json::object();
  out["id"] = meta.id;
  out["rate"] = meta.rate;
  out["started_at_ms"] = meta.started_at_ms;
  out["project_hint"] = meta.project_hint ? Json(*meta.project_hint) : Json(nullptr);
  return json::write_pretty(out);
}

std::optional<RecordingInfo> recording_meta(const std::filesystem::path& data_dir, const std::string& id) {
  auto dir = recording_dir(data_dir, id);
  if (!dir) return std::nullopt;
  std::optional<Meta> meta;
  load_json_or_move_aside(*dir / "meta.json", [&](const Json& v) -> Status {
    auto read = read_meta(v);
    if (!read || read->rate == 0) return fail("not a recording's description");
    meta = std::move(read);
    return {};
  });
  if (!meta) return std::nullopt;
  RecordingInfo info;
  info.meta = std::move(*meta);
  info.dir = *dir;
  struct stat st{};
  info.samples = ::stat((*dir / "audio.pcm").c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) / 2 : 0;
  info.seconds = static_cast<float>(info.samples) / static_cast<float>(info.meta.rate);
  std::error_code ec;
  info.has_ogg = std::filesystem::exists(*dir / "audio.ogg", ec);
  return info;
}

void remove_recording(const std::filesystem::path& data_dir, const std::string& id) {
  auto dir = recording_dir(data_dir, id);
  if (!dir) return;
  std::error_code ec;
  std::filesystem::remove_all(*dir, ec);
}

Result<PcmFiles> create_recording_folder(const std::filesystem::path& data_dir, const std::string& id,
                                         const std::optional<std::string>& project_hint, uint32_t rate) {
  const uint64_t started_at_ms = now_ms();
  auto dir = recording_dir(data_dir, id);
  if (!dir) return std::unexpected(std::string("bad recording id"));
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (ec) return std::unexpected(ec.message());
  (void)::chmod(dir->c_str(), 0700);
  const Meta meta{id, rate, started_at_ms, project_hint};
  if (auto written = fs::write_state_file(*dir / "meta.json", meta_json_text(meta)); !written)
    return std::unexpected(written.error());
  PcmFiles files;
  files.file.reset(::open((*dir / "audio.pcm").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!files.file) return std::unexpected(fs::errno_text(errno));
  files.flush.reset(::fcntl(files.file.get(), F_DUPFD_CLOEXEC, 0));
  return files;
}

}  // namespace pellakin::desktop::voice
