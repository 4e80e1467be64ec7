#pragma once
// The one writable connection of time.db: opening (permissions, version check, copy before a
// migration, migrations, crash recovery, the run's registration), the writer's gate and back-off,
// the writes, and the clean close.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/src/time/store/time_db.hpp"
#include "desktop/src/time/store/staged_activity.hpp"
#include "desktop/src/time/zone_clock.hpp"

namespace pellakin::desktop::time {

inline constexpr std::string_view kShellWord = "cpp";

struct TimeStore {
  std::string home_folder;
  std::string version;
  std::filesystem::path data_folder;
  std::shared_ptr<time::SystemClock> clock;
  time::TimeDb connection;  // carries the run id
  int64_t run_id = 0;
  StagedActivity staged;
  std::map<std::string, int64_t> app_ids;  // bundle id -> app.id
  // The writer: healthy without a text; failed with the last error's text.
  std::optional<std::string> failed;
  int64_t retry_from_ms = 0;
  int64_t retry_until_ms = 0;
  uint32_t failure_count = 0;
};

struct TimeStoreInputs {
  std::filesystem::path data_folder;
  std::string home_folder;
  std::string version;
  std::shared_ptr<time::SystemClock> clock;
};

// Steps of the open, also used alone by tests.
int64_t read_user_version(time::TimeDb& db);
time::TimeResult<std::string> run_quick_check(time::TimeDb& db);

// Opens, migrates, repairs an unfinished earlier run and registers a new run.
time::TimeResult<std::unique_ptr<TimeStore>> open_time_store(const TimeStoreInputs& inputs);

time::TimeResult<void> writer_ready(TimeStore& store);
void record_writer_failure(TimeStore& store, const time::TimeStoreError& error);

enum class TxnKind { none, flushes, user_tx, exempt_tx };
// Adds one to the run's counters inside the caller's transaction.
time::TimeResult<void> count_transaction(time::TimeDb& db, TxnKind kind);

struct WrittenCounts {
  std::size_t windows = 0;
  std::size_t presence = 0;
  std::size_t events = 0;
};
// Everything staged in one transaction; the final write also records "quit" and ends the run.
time::TimeResult<WrittenCounts> write_window_samples(TimeStore& store, bool final_write);
time::TimeResult<void> set_meta(TimeStore& store, const std::string& key, const std::string& value);

// What one sample of the tracker adds: span versions and system events to stage, meta values
// written at once (each its own transaction), and whether the staging is written now (the flush,
// and sleep, lock and power-off, after which the machine may not come back).
struct SampleAdds {
  std::vector<PendingRow> rows;
  std::vector<PendingSysEvent> events;
  std::vector<std::pair<std::string, std::string>> meta;
  bool write_now = false;
};
// The sampler's one way to hand the store what it saw; the store stages and writes. A failed
// write leaves the rows staged for the next flush; the first failure is the result.
time::TimeResult<void> add_sample(TimeStore& store, SampleAdds adds);

// The final write, the clean-exit mark (on its own when the write failed) and the checkpoint.
void close_time_store(std::unique_ptr<TimeStore> store);

// Runs `body` in one immediate transaction counted as `kind`; rolls back on failure.
time::TimeResult<void> in_write_transaction(time::TimeDb& db, TxnKind kind,
                                            const std::function<time::TimeResult<void>()>& body);

}  // namespace pellakin::desktop::time
