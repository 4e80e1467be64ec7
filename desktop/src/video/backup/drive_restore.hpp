#pragma once
// Bringing a backed-up recording back from the user's Drive: the service says which pieces make
// up the copy of a hash and hands their bytes over, resuming where a piece stopped; the pieces
// are joined, checked against the project's hash and added to the project's media.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "desktop/src/files/disk_files.hpp"
#include "desktop/src/video/backup/backup_queue.hpp"
#include "desktop/src/video/tools.hpp"
#include "desktop/src/video/video_state.hpp"

namespace pellakin::desktop::video {

struct RestoreJob {
  std::string project_id;
  std::string media_id;
  std::string hash;  // the project's SHA-256, either case
  std::string name;
  // What a backup record on this computer holds of the recording (its length and the digests of
  // its pieces); the length kept with the project's own entry, and the digests the service kept
  // with the copy, come first.
  RecordedCopy recorded;
};

using RestoreProgress = std::function<void(const Json&)>;

// One running restore per project and media: held for the restore's life, released at its end.
class RestoreClaim {
 public:
  // Nothing when a restore of the same project and media is running.
  static std::optional<RestoreClaim> take(std::shared_ptr<VideoState> video, std::string key);
  RestoreClaim(RestoreClaim&& other) noexcept : video_(std::move(other.video_)), key_(std::move(other.key_)) {}
  RestoreClaim& operator=(RestoreClaim&&) = delete;
  ~RestoreClaim();

 private:
  RestoreClaim(std::shared_ptr<VideoState> video, std::string key) : video_(std::move(video)), key_(std::move(key)) {}
  std::shared_ptr<VideoState> video_;
  std::string key_;
};

// {"stage", "fraction": done/total capped at 1, 0 when total is 0}
Json restore_progress(std::string_view stage, uint64_t done, uint64_t total);
// Control characters dropped, at most 200 kept; blank or absent gives "Tutorial recording".
std::string clean_recording_name(const std::optional<std::string>& name);
bool is_sha256_text(std::string_view text);

// The service's answer (2xx), or a failure: with a message for the user, or none (retry).
std::expected<http::HttpResponse, std::optional<std::string>> restore_service_call(const BackupState& service,
                                                                                   const Json& body,
                                                                                   std::chrono::milliseconds timeout);

// The pieces of a find answer, or nothing when any rule is broken.
std::optional<std::vector<files::RestorePiece>> read_restore_find(const Json& reply, std::string* service_media_id);

// Every piece that does not join (ffprobe reads no media in it, or ffmpeg cannot join the pieces) is
// deleted, so the next restore fetches it again, and the copy is called unreadable.
Status restore_join(const ToolPaths& tools, const std::filesystem::path& folder,
                    const std::vector<files::RestorePiece>& pieces, const std::filesystem::path& joined);

// The whole restore; blocks (run it on the blocking pool). `service` gives the service's address,
// client, session signer, waits and log. A copy that is not the project's file by its hash
// replaces nothing unless each piece is the bytes that were uploaded, by the digests the service
// kept with the copy (or this computer's backup record's); one that fails is refused and kept
// aside as damaged, and one with no digests to check it by (an older backup) is only offered
// beside the recording. A project file in place that is still the project's own is never
// replaced. The entry's length is where a decode of the restored file ends.
Result<Json> restore_recording(const ToolPaths& tools, const BackupState& service, VideoState& video,
                               const RestoreJob& job, const RestoreProgress& progress);

}  // namespace pellakin::desktop::video
