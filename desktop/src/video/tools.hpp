#pragma once
// ffmpeg and ffprobe: found beside the app, in the tools folder or in the system's folders, and
// downloaded into the tools folder (size and SHA-256 checked) where this build has a download.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/core/result.hpp"

namespace pellakin::http {
class HttpClient;
}

namespace pellakin::desktop::video {

struct VideoState;

enum class ToolSource { beside_app, downloaded };

struct ToolPaths {
  std::filesystem::path ffmpeg;
  std::filesystem::path ffprobe;
  ToolSource source = ToolSource::downloaded;
};

// One downloadable build of one program, for one build target.
struct ToolAsset {
  std::string target;  // e.g. "aarch64-apple-darwin"
  std::string name;    // "ffmpeg" or "ffprobe"
  std::string url;
  std::string sha256;
  uint64_t size = 0;
};

// Where the search looks and what it may download; tests replace it.
struct ToolSettings {
  std::optional<std::filesystem::path> program_folder;  // none: the running executable's folder
  std::vector<std::filesystem::path> system_folders{"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin"};
  std::vector<ToolAsset> table;  // every build target's rows
  std::string build_target;      // the rows this build takes
  std::chrono::seconds stall_limit{45};
};
ToolSettings default_tool_settings();
void set_tool_settings(ToolSettings settings);
ToolSettings tool_settings();

// `name`, then `name-{target}`, in `folder`.
std::optional<std::filesystem::path> find_tool_beside_app(const std::filesystem::path& folder, const std::string& name,
                                                          const std::string& target);
// Beside the app (when a folder is given), else the tools folder "ffmpeg" of the data folder.
std::optional<ToolPaths> find_app_tools(const std::optional<std::filesystem::path>& program_folder,
                                        const std::filesystem::path& data_dir);
// find_app_tools with the program's folder, then each system folder; both tools from one place.
std::optional<ToolPaths> find_ffmpeg_tools(const std::filesystem::path& data_dir);

// One program into the tools folder through "{name}.part": exactly 200, at most and at least
// `size` bytes, the digest, 0755, renamed over the program.
Status download_ffmpeg_tools(const http::HttpClient& client, const ToolAsset& row,
                             const std::filesystem::path& tools_folder, std::chrono::seconds stall_limit);
// The tools, downloaded first when missing; one download at a time. Blocks: run it off the
// runtime's workers.
Result<ToolPaths> ensure_ffmpeg(const std::filesystem::path& data_dir, VideoState& video);

}  // namespace pellakin::desktop::video
