#pragma once
// Finishing a recording: every recorder stopped, the parts joined into one MP4 in the project
// ("Tutorial recording", and "Tutorial camera" beside it), the backup record closed, and the
// answer the capture window builds the tutorial from.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "desktop/src/video/capture/session_start.hpp"

namespace pellakin::desktop::video::capture {

inline constexpr uint64_t kTrimTailMs = 1500;

// The events that stay: none after the end, and with `trim_tail` no click, key or shortcut in
// the last 1500 ms before it.
std::vector<LogEvent> kept_events(std::vector<LogEvent> events, uint64_t end_ms, std::optional<uint64_t> gap_start,
                                  uint64_t log_paused_ms, bool trim_tail);

struct JoinNames {
  std::string list;        // the concat list, in the folder
  std::string joined;      // the joined file, in the folder until it moves into the project
  std::string media_name;  // the name the project lists
};
// The parts that ffprobe reads, joined into one MP4 that becomes a media item of the project; its
// media record. Parts ffprobe finds no media in are left out (and listed in `unreadable`); when
// ffprobe cannot run, or no part is readable, nothing is joined. Blocking.
Result<Json> join_parts_into_project(VideoStore& store, const ToolPaths& tools, const std::string& project_id,
                                     const std::filesystem::path& folder, std::vector<std::filesystem::path> parts,
                                     const JoinNames& names, std::vector<std::filesystem::path>* unreadable);

// Blocking; consumes the session. Camera parts that could not be joined on a full disk stay in
// the recording folder, to be taken up as a recording cut short.
Result<Json> finish_screen_recording(std::unique_ptr<CaptureSession> session, VideoStore& store, bool trim_tail);

}  // namespace pellakin::desktop::video::capture
