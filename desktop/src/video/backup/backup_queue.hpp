#pragma once
// The recording backup's queue: one Rec per screen recording, one Part per piece, kept in memory
// in the shared BackupState and mirrored whole into .backup/queue.json after every change.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/http/client/http_client.hpp"
#include "base/json/json.hpp"
#include "base/core/wake_signal.hpp"

namespace pellakin::desktop::video {

inline constexpr std::string_view kBackupLogTarget = "corvessa_desktop_lib::video::backup";
inline constexpr std::string_view kRestoreLogTarget = "corvessa_desktop_lib::video::backup::restore";

struct Part {
  uint32_t index = 0;
  std::string file;
  uint64_t size = 0;
  std::optional<std::string> file_id;
  uint64_t sent_bytes = 0;  // confirmed by the current upload session; never stored
  // SHA-256 of the bytes uploaded, so that a restore can tell each piece it gets back from
  // damage on the way; absent in records from before it was kept.
  std::optional<std::string> sha256;
};

// The most pieces a record holds (indexes 1 to 2000).
inline constexpr uint32_t kMostBackupParts = 2000;

// What a failed backup step means for its record.
enum class BackupErrorKind : uint8_t {
  retry_later,  // the service could not be reached, or gave a status not named below
  refused,      // the service refuses this recording's backup (no session, 4xx, not connected)
  ended,        // the backup must end: finished already, or a Drive that is not the user's now
};

enum class BackupPhase : uint8_t { unchecked = 0, accepted = 1, stopped = 2 };

struct Rec {
  std::string id;
  std::string project;
  uint64_t started_at = 0;
  std::vector<Part> parts;
  bool closed = false;
  std::optional<std::string> sha256;
  std::optional<uint64_t> duration_ms;
  bool finished = false;
  bool dropped = false;
  // Runtime only: every restart begins with a check and uploads unfinished pieces afresh.
  BackupPhase phase = BackupPhase::unchecked;
  uint32_t failures = 0;
  uint64_t next_attempt_ms = 0;
};

enum class BackupLogLevel { info, warn };
using BackupLog = std::function<void(BackupLogLevel, const std::string&)>;

// A record that can never be reported complete is let go on this computer with these words.
inline constexpr const char* kNoHashNotice =
    "recording backup: a recording whose hash and length are not known here is not backed up";

// The 34-character start of every Google upload address the worker accepts.
inline constexpr std::string_view kDriveUploadPrefix = "https://www.googleapis.com/upload/";

struct BackupState {
  std::filesystem::path folder;  // .backup in the projects root
  // Uploads to Google (no session token ever), or why that client could not be made.
  Result<std::shared_ptr<http::HttpClient>> client = std::unexpected(std::string("no upload client was made"));
  std::mutex mutex;  // guards recs and unsaved; every change is saved before it is released
  std::vector<Rec> recs;
  // The last save failed (a full disk): the worker writes the list again once there is room.
  bool unsaved = false;
  WakeSignal wake;
  std::mutex current_mutex;
  std::optional<std::string> current_recording;  // written by video capture

  // The product's service: its base address without trailing "/", its client, and the signer
  // that adds the session's bearer (false when there is no current session).
  std::string service_base;
  std::shared_ptr<http::HttpClient> service_http;
  std::function<bool(http::HttpRequest&)> sign;
  std::string upload_prefix{kDriveUploadPrefix};
  // Clock and waits, replaced by tests.
  std::function<uint64_t()> now_ms;
  std::function<void(std::chrono::milliseconds)> sleep;
  BackupLog log;
  BackupLog restore_log;  // the restore's lines, under their own target

  void note(BackupLogLevel level, const std::string& text) const {
    if (log) log(level, text);
  }
  // save_backup_queue of the whole list, remembering whether it failed. The caller holds `mutex`.
  void save_locked();
};

// A POST of `body` as JSON to the service's `path`, signed with the session's bearer. Nothing
// when there is no session (nothing is sent); else the answer or the transport's error text.
std::optional<Result<http::HttpResponse>> post_to_service(const BackupState& state, std::string_view path,
                                                          const Json& body,
                                                          std::optional<std::chrono::milliseconds> timeout);
// The reason of a service refusal: the body's `error`, else its `code`, when a text; else "".
std::string service_refusal_reason(std::string_view body);

// The records of queue.json; nothing when the file is absent or unreadable (then moved aside).
// A record whose id is not a UUID, or one with a piece not named "part-NNNN.mp4", is left out with a warning so no
// path outside the backup folder can ever be uploaded or deleted.
std::optional<std::vector<Rec>> load_backup_queue(const std::filesystem::path& backup_folder,
                                                  std::vector<std::string>* warnings = nullptr);
// The compact text of queue.json; optional keys are left out, never null.
std::string backup_queue_text(const std::vector<Rec>& records);
// Writes the whole list through queue.json.tmp; a failure is logged and answered false.
// The caller holds the list's mutex.
bool save_backup_queue(const std::filesystem::path& backup_folder, const std::vector<Rec>& records,
                       const BackupLog& log);

// The records a start goes on with, order kept: finished, dropped and part-less ones left out.
// A record without the recording's hash and length stays open when its project has a recording
// still to be taken up (the take-up completes it); without one, nothing will ever complete it, so
// it is given up here with one line in `notices`. Every other record is marked closed.
std::vector<Rec> keep_open_records(std::vector<Rec> records, const std::vector<std::string>& projects_to_take_up,
                                   std::vector<std::string>* notices = nullptr);
// A record ready to be reported complete: closed, with the recording's hash and length.
bool complete_record(const Rec& rec);

// Removes each folder of `backup_folder` that no kept record names. A link is removed itself,
// never followed into; queue.json and other files stay.
void clean_backup_folder(const std::filesystem::path& backup_folder, const std::vector<Rec>& kept);

Rec* find_rec(std::vector<Rec>& records, std::string_view id);
// What a record still in the queue holds of the recording of this SHA-256 (either case): its
// length and the digest of each piece uploaded, by index.
struct RecordedCopy {
  std::optional<uint64_t> duration_ms;
  std::vector<std::pair<uint32_t, std::string>> piece_sha256;
};
RecordedCopy recorded_copy(BackupState& state, std::string_view sha256);
// Records that a piece reached Drive; the piece's file name, or nothing when record or piece is gone.
std::optional<std::string> mark_part_uploaded(std::vector<Rec>& records, std::string_view id, uint32_t index,
                                              const std::string& file_id);
// Records a failed step: a retry after the back-off, or the record's end (stopped when refused).
void note_backup_failure(std::vector<Rec>& records, std::string_view id, BackupErrorKind kind, uint64_t now_ms);
// Takes a project's recordings out of the backup: each of its records is marked closed and
// dropped (none is removed), the queue is saved whether or not one matched, the worker is woken.
void drop_project_backups(BackupState& state, std::string_view project_id);
// The wait after `failures` failures in a row: min(2000 << min(failures - 1, 20), 300000) ms.
uint64_t backup_retry_delay_ms(uint32_t failures);

}  // namespace pellakin::desktop::video
