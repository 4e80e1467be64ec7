#pragma once
// Reading an export archive back safely: the path rule, the two listings through the system
// `tar` with their entry checks, the walk of an unpacked tree, and the checks of the archived
// database. Every check answers nothing (the archive passes) or the one sentence the caller
// returns unchanged. Nothing here touches the live engine database.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/process/process.hpp"
#include "base/sqlite/sqlite.hpp"

namespace pellakin::xfer {

// The names that may stand first in an entry: the database file (only at the top level), then
// the three folders (any depth below them), in the order the import swaps them in.
inline constexpr std::array<std::string_view, 4> ARCHIVE_ROOTS = {"pellakin.sqlite3", "skills", "attachments",
                                                                  "browser-profiles"};

inline constexpr uint64_t kArchiveByteLimit = 2147483648ull;  // file, declared sizes, unpacked tree
inline constexpr std::size_t kArchiveEntryLimit = 200000;
inline constexpr std::size_t kTarOutputLimit = 67108864;
inline constexpr std::chrono::seconds kTarListSeconds{60};

struct ArchiveListing {
  std::string path;      // checked: trimmed and absolute
  uint64_t size = 0;     // of the archive file
  std::string listing;   // the plain listing, one entry name per line
};

// Trims Unicode white space: "Path is required" when nothing is left, "Path must be absolute"
// unless it begins with "/". The export checks its target with the same rule.
Result<std::string> check_archive_path(std::string_view text);

// `tar` found through the engine's search path, with COPYFILE_DISABLE=1; callers add arguments.
process::Command tar_command();

// Runs a tar command to its end under a time limit and returns its standard output: "tar
// failed: {}" when it cannot start, "Archive could not be read" when it fails or runs out of
// time (it is killed first), "Archive is too large" above 64 MiB of output.
Result<std::string> run_tar(process::Command command, std::chrono::seconds limit);

// The plain and the long listing of one archive (see archive_checks.cpp for every rule).
Status check_tar_listing(std::string_view plain, std::string_view long_listing);

// Checks the path, looks at the file (following links) and lists it twice.
Result<ArchiveListing> list_archive_entries(std::string_view path);

// The import's form: the archive is opened once and copied whole into `copy` (a new file,
// 0600), and the copy is what gets listed (here) and unpacked (by the caller), so the file
// cannot change between the checks and the unpacking. Each listing gets `limit`.
Result<ArchiveListing> copy_and_list_archive(std::string_view path, const std::filesystem::path& copy,
                                             std::chrono::seconds limit);

// The time a tar run over the archive gets: 60 s, and one more second per 8 MiB of archive.
std::chrono::seconds tar_limit_for(uint64_t archive_size);

// Walks an unpacked tree without following links: only folders and regular files, whose sizes
// (added to `total`, shared by the recursive calls) stay within 2 GiB.
Status walk_folder_tree(const std::filesystem::path& folder, uint64_t& total);

// A read-only connection to an archived database file that its schema cannot act through
// (defensive mode, untrusted schema).
sqlite::Result<sqlite::Database> open_archive_db(const std::filesystem::path& file);

// user_version 1 to the engine's schema version passes; 0 or an unreadable file "Archive is not
// a Pellakin export"; above "Archive is from a newer version".
Status archive_db_version(const std::filesystem::path& file);
// Any trigger, view or virtual table: "Archive contains database objects Pellakin never creates".
Status count_db_code_objects(const std::filesystem::path& file);
// Agent ids, attachment agent ids, server and provider addresses and header maps of the
// (migrated) archived database: "Archive contains an unsafe value" for the first bad one.
Status check_archive_values(sqlite::Database& db);

}  // namespace pellakin::xfer
