#include "desktop/src/video/tools.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <mutex>

#include "base/core/hex.hpp"
#include "base/crypto/sha256.hpp"
#include "base/fs/fd.hpp"
#include "base/fs/file_info.hpp"
#include "base/fs/files.hpp"
#include "base/http/client/http_client.hpp"
#include "base/process/self.hpp"
#include "desktop/src/video/video_state.hpp"

namespace pellakin::desktop::video {
namespace {

// The host of the download addresses, a setting of the build.
constexpr const char* kToolDownloadHost = "https://github.com";
constexpr const char* kToolsNotSetUp = "ffmpeg is not set up on this computer yet";

std::string release_asset_url(const char* asset) {
  return fmt::format("{}/shaka-project/static-ffmpeg-binaries/releases/download/n8.1.2-2/{}", kToolDownloadHost, asset);
}

std::mutex g_tool_settings_mutex;
ToolSettings& tool_settings_slot() {
  static ToolSettings settings = default_tool_settings();
  return settings;
}

std::optional<ToolPaths> pair_in(const std::filesystem::path& folder) {
  auto ffmpeg = folder / "ffmpeg";
  auto ffprobe = folder / "ffprobe";
  if (fs::tool_file_executable(ffmpeg) && fs::tool_file_executable(ffprobe)) return ToolPaths{ffmpeg, ffprobe, ToolSource::downloaded};
  return std::nullopt;
}

const ToolAsset* table_row(const ToolSettings& settings, const std::string& name) {
  for (const auto& row : settings.table)
    if (row.target == settings.build_target && row.name == name) return &row;
  return nullptr;
}

std::string download_failed(const std::string& why) { return fmt::format("Download failed ({})", why); }

}  // namespace

ToolSettings default_tool_settings() {
  ToolSettings settings;
  settings.build_target = "x86_64-unknown-linux-gnu";
  // Only the Arm Macs have published builds; their pins are set where those builds are made, so
  // a row without a digest never installs anything. No other target has a row.
  settings.table = {
      {"aarch64-apple-darwin", "ffmpeg", release_asset_url("ffmpeg-osx-arm64"), "", 0},
      {"aarch64-apple-darwin", "ffprobe", release_asset_url("ffprobe-osx-arm64"), "", 0},
  };
  return settings;
}

// test seam
void set_tool_settings(ToolSettings settings) {
  std::lock_guard lock(g_tool_settings_mutex);
  tool_settings_slot() = std::move(settings);
}

ToolSettings tool_settings() {
  std::lock_guard lock(g_tool_settings_mutex);
  return tool_settings_slot();
}

std::optional<std::filesystem::path> find_tool_beside_app(const std::filesystem::path& folder, const std::string& name,
                                                          const std::string& target) {
  for (auto candidate : {folder / name, folder / fmt::format("{}-{}", name, target)})
    if (fs::tool_file_executable(candidate)) return candidate;
  return std::nullopt;
}

std::optional<ToolPaths> find_app_tools(const std::optional<std::filesystem::path>& program_folder,
                                        const std::filesystem::path& data_dir) {
  if (program_folder) {
    const auto target = tool_settings().build_target;
    auto ffmpeg = find_tool_beside_app(*program_folder, "ffmpeg", target);
    auto ffprobe = find_tool_beside_app(*program_folder, "ffprobe", target);
    if (ffmpeg && ffprobe) return ToolPaths{*ffmpeg, *ffprobe, ToolSource::beside_app};
  }
  return pair_in(data_dir / "ffmpeg");
}

std::optional<ToolPaths> find_ffmpeg_tools(const std::filesystem::path& data_dir) {
  const auto settings = tool_settings();
  auto program_folder = settings.program_folder;
  if (!program_folder)
    if (auto exe = process::current_exe()) program_folder = std::filesystem::path(*exe).parent_path();
  if (auto found = find_app_tools(program_folder, data_dir)) return found;
  for (const auto& folder : settings.system_folders)
    if (auto found = pair_in(folder)) return found;
  return std::nullopt;
}

Status download_ffmpeg_tools(const http::HttpClient& client, const ToolAsset& row,
                             const std::filesystem::path& tools_folder, std::chrono::seconds stall_limit) {
  const auto final_path = tools_folder / row.name;
  const auto temp_path = tools_folder / fmt::format("{}.part", row.name);
  UniqueFd fd;
  long status = 0;
  uint64_t received = 0;
  crypto::Sha256 digest;
  std::optional<std::string> refused;  // why the body was not taken in

  http::HttpRequest request;
  request.url = row.url;
  request.total_timeout = std::chrono::milliseconds(0);
  request.stall_limit = stall_limit;
  request.on_status = [&](long s) {
    status = s;
    if (s != 200) return false;
    fd.reset(::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd) {
      refused = download_failed(fs::errno_text(errno));
      return false;
    }
    return true;
  };
  request.on_body = [&](std::string_view piece) {
    received += piece.size();
    if (received > row.size) {
      refused = "Download is larger than expected";
      return false;
    }
    digest.update(piece);
    while (!piece.empty()) {
      auto n = ::write(fd.get(), piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        refused = download_failed(fs::errno_text(errno));
        return false;
      }
      piece.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  };

  auto drop_temp = [&](std::string why) -> Status {
    fd.reset();
    ::unlink(temp_path.c_str());
    return fail(std::move(why));
  };
  auto answer = client.exchange(request);
  if (status != 0 && status != 200) return failf("Download failed (HTTP {})", status);
  if (!answer) {
    if (refused) return drop_temp(*refused);
    if (answer.error().stalled) return drop_temp("Download stalled");
    if (fd) return drop_temp(download_failed(answer.error().message));
    return fail(download_failed(answer.error().message));
  }
  if (answer->status != 200) return failf("Download failed (HTTP {})", answer->status);
  if (!fd) return fail(refused.value_or(download_failed("no body")));
  while (::fsync(fd.get()) != 0)
    if (errno != EINTR) return drop_temp(download_failed(fs::errno_text(errno)));
  if (received != row.size) return drop_temp("Download is incomplete");
  if (hex_lower(crypto::digest_bytes(std::move(digest).finish())) != row.sha256)
    return drop_temp("Download did not match the expected checksum");
  fd.reset();
  if (::chmod(temp_path.c_str(), 0755) != 0) return fail(download_failed(fs::errno_text(errno)));
  if (::rename(temp_path.c_str(), final_path.c_str()) != 0) return fail(download_failed(fs::errno_text(errno)));
  UniqueFd folder(::open(tools_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder) ::fsync(folder.get());
  return {};
}

Result<ToolPaths> ensure_ffmpeg(const std::filesystem::path& data_dir, VideoState& video) {
  std::lock_guard lock(video.tool_download_lock);
  if (auto found = find_ffmpeg_tools(data_dir)) return *found;
  const auto settings = tool_settings();
  const auto* ffmpeg_row = table_row(settings, "ffmpeg");
  const auto* ffprobe_row = table_row(settings, "ffprobe");
  if (!ffmpeg_row || !ffprobe_row) return fail(kToolsNotSetUp);
  const auto tools_folder = data_dir / "ffmpeg";
  std::error_code ec;
  std::filesystem::create_directories(tools_folder, ec);
  if (ec) return fail(download_failed(ec.message()));
  auto client = http::HttpClient::build(
      {.connect_timeout = std::chrono::seconds(20), .total_timeout = std::chrono::milliseconds(0),
       .follow_redirects = true, .user_agent = "corvessa-desktop"});
  if (!client) return fail(download_failed(client.error()));
  for (const auto* row : {ffmpeg_row, ffprobe_row})
    if (auto ok = download_ffmpeg_tools(**client, *row, tools_folder, settings.stall_limit); !ok)
      return fail(ok.error());
  if (auto found = find_app_tools(std::nullopt, data_dir)) return *found;
  return fail(kToolsNotSetUp);
}

}  // namespace pellakin::desktop::video
