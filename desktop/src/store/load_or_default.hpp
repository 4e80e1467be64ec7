#pragma once
// Reading and writing the application's small JSON state files: a missing file gives the
// record's defaults silently; anything else that does not give the record (not a regular file,
// not readable, not UTF-8, not the record, larger than kStateFileMaxBytes) is logged, moved aside
// to "<name>.json.bad" and gives the defaults too (left in place, and logged so, when it cannot be
// moved). Only regular files are read, and never beyond the bound: a FIFO, a folder or a huge file
// in a file's place never blocks, ends or swells the start.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/fs/files.hpp"
#include "base/json/json.hpp"

namespace pellakin::desktop {

// How many copies of one file are kept aside: "<name>.json.bad" is the newest, then
// "<name>.1.json.bad" … "<name>.4.json.bad"; the oldest beyond them is dropped.
inline constexpr int kKeptAside = 5;

// The most a state file may hold; its records are a few kilobytes.
inline constexpr std::uint64_t kStateFileMaxBytes = 16u << 20;

// Moves the file to "<name>.json.bad" (or "<name><extension>.bad") without ever replacing what
// is there: the older copies move one number up first. Files named by the file's name and one of
// `companions` (a database's "-wal") go with it under each name. The error when the file or a
// companion could not be moved (all are then as they were).
Result<std::filesystem::path> move_aside(const std::filesystem::path& path, std::string_view extension = ".json",
                                         std::span<const std::string_view> companions = {});

// What load_json_or_move_aside found in a file it did not accept.
struct Unaccepted {
  bool unreadable = false;  // the name held something that is not the record
  bool moved = false;       // and it was moved aside
  std::filesystem::path aside;  // to this name
  std::string bytes;        // its bytes, when it could be read
};

// The file's JSON value when `check` accepts it; else nothing (moved aside unless absent), and
// `unaccepted` (if given) says what was found.
std::optional<Json> load_json_or_move_aside(const std::filesystem::path& path,
                                            const std::function<Status(const Json&)>& check,
                                            Unaccepted* unaccepted = nullptr);

// The record read by `read` (value, record to fill), or T{} with the rules above.
template <class T, class Read>
T load_or_default(const std::filesystem::path& path, Read&& read) {
  T record{};
  auto value = load_json_or_move_aside(path, [&](const Json& v) -> Status {
    T candidate{};
    if (auto r = read(v, candidate); !r) return r;
    record = std::move(candidate);
    return {};
  });
  (void)value;
  return record;
}

// Every state file of the application is written through this one durable replacement; the
// error is the system's words ("No space left on device").
inline Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes) {
  return fs::write_state_file(path, bytes);
}

// The words a user reads for why the disk took no write ("the disk is full"), from the system's
// words `os_error`.
std::string disk_failure_words(std::string_view os_error);
// The words a user reads for a save that failed with the system's words `os_error`.
std::string save_failure_words(std::string_view os_error);

// A state file written for a change the user asked for: a failure is logged under `log_target`
// as "<what> save failed: <the system's words>" and returned in the user's words ("Could not
// save: the disk is full"). The file then keeps its last complete version, so a caller keeps
// the record it had: what the program shows stays what the next start reads.
Status save_state(const std::filesystem::path& path, std::string_view bytes, std::string_view log_target,
                  std::string_view what);

}  // namespace pellakin::desktop
