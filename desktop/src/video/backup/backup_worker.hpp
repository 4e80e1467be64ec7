#pragma once
// The backup worker: asks the service whether a recording may be backed up, uploads its pieces
// to the resumable Google addresses the service hands out, and reports the backup complete.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json.hpp"
#include "desktop/src/video/backup/backup_queue.hpp"

namespace pellakin::desktop::video {

// A service request's failure from its status and the answer's reason.
BackupErrorKind backup_error_kind(long status, std::string_view reason);

std::expected<Json, BackupErrorKind> backup_service_call(const BackupState& state, const Json& request,
                                                         std::optional<std::chrono::milliseconds> timeout);

struct UploadOutcome {
  enum class Kind { done, progress, gone, retry, failed } kind = Kind::failed;
  std::string file_id;  // done
  uint64_t held = 0;    // progress: the piece's bytes Google holds
};

struct UploadBytes {
  uint64_t start = 0;
  uint64_t end = 0;  // exclusive
  std::string bytes;
};

// The client of the uploads to Google: 20 s to connect, 300 s per request (a whole chunk of up
// to 64 MiB), no redirects, the program's User-Agent.
Result<std::shared_ptr<http::HttpClient>> backup_upload_client();

// One PUT to the upload address: the bytes given, or a status query without them.
UploadOutcome upload_chunk(const BackupState& state, const std::string& url, uint64_t total,
                           const std::optional<UploadBytes>& chunk);

// The chunk size from the service's `chunkBytes`: multiples of 256 KiB up to 64 MiB, 8 MiB unset.
uint64_t upload_chunk_bytes(const Json& reply);
bool usable_upload_url(const Json& url, std::string_view prefix);

// One pass: true when a step was done, else how long to wait for the next.
struct BackupPassResult {
  bool worked = false;
  std::chrono::milliseconds wait{60000};
};
BackupPassResult backup_pass(BackupState& state);

// Test programs only: uploads go to a loopback address ("http://127.0.0.1:<port>/...") in place
// of Google's. Anything else is refused (false) and the built-in prefix stays.
bool set_test_drive_prefix(std::string prefix);
// The upload prefix in force: the built-in one unless a test program set its own.
std::string drive_upload_prefix();

// Starts the worker on the runtime for the life of the application.
void spawn_backup_worker(std::shared_ptr<BackupState> state);

}  // namespace pellakin::desktop::video
