#pragma once
// A tutorial recording an earlier run left unfinished (the program killed, the power gone): its
// parts are still in the project's recording folder, and the part writer, left alone, wrote out
// the last one. At the next start, and before a new recording of that project begins, the parts
// that play become the project's recording, named as cut short; a part that does not play is
// moved aside, never deleted.
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "desktop/src/video/store.hpp"
#include "desktop/src/video/tools.hpp"

namespace pellakin::desktop::video {
struct BackupState;
}  // namespace pellakin::desktop::video

namespace pellakin::desktop::video::capture {

inline constexpr std::string_view kCutShortRecordingName = "Tutorial recording (cut short)";
inline constexpr std::string_view kCutShortCameraName = "Tutorial camera (cut short)";
// In the project folder: the parts that could not be read.
inline constexpr std::string_view kUnreadablePartsFolder = "recording-unreadable";

// The projects found with parts at the start; a project leaves the set when its parts are taken
// up, by the start's pass or by a new recording of it, whichever comes first. The lock keeps
// one take-up at a time, so no part is joined twice and no part of a running recording is.
struct UnfinishedRecordings {
  std::mutex mutex;
  std::set<std::string> pending;
};

struct TakenUp {
  std::optional<Json> recording;  // media records
  std::optional<Json> camera;
  std::vector<std::filesystem::path> set_aside;  // where each part that did not play now lies
  // The screen's recording taken up, the camera's parts kept in the folder for a later try: why.
  std::optional<std::string> kept;
};

// The project ids under the projects root whose recording folder holds a part with bytes.
std::vector<std::string> projects_with_unfinished_recordings(const VideoStore& store);

// Takes up the project's leftover parts, then takes it off the pending set. Nothing when there
// was nothing to take up. With `only_pending` (the start's pass), a project no longer pending is
// left alone, and parts that cannot be joined now (ffprobe cannot run, the join failed) stay for
// a later try, with that error; without it (a new recording is about to empty the folder), such
// parts are set aside too, except on a full disk (its error then, the parts kept). When only the
// camera's parts wait, the screen's recording is answered with `kept` and the project stays
// pending. Unreadable parts are set aside only with an answer, so each is named once. The
// recording's backup record, closed without a hash, gets the recording's hash and length; when
// none is there (the disk was full when it was due), a new one is made of the joined parts.
// Blocking.
Result<std::optional<TakenUp>> take_up_unfinished_recording(UnfinishedRecordings& unfinished, VideoStore& store,
                                                            const ToolPaths& tools, BackupState* backup,
                                                            const std::string& project_id, bool only_pending);

// The notification that tells the user: title and body.
std::pair<std::string, std::string> taken_up_notice(const TakenUp& taken);

}  // namespace pellakin::desktop::video::capture
