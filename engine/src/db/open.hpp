#pragma once
// Opening the engine database: connection settings, refusal of data from a newer engine, a
// backup copy before an older schema is changed, the migrations, and the app version record.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/sqlite/sqlite.hpp"
#include "versions.hpp"

namespace pellakin::db {

// The engine's own version, also printed by --version.
inline constexpr std::string_view APP_VERSION = engine_version;
// The file name of the engine database inside the data folder.
inline constexpr std::string_view DATABASE_FILE = "pellakin.sqlite3";

using AppVersion = std::array<uint64_t, 3>;

// Opens `path` (created with mode 0600 when missing), refuses newer data, backs up and migrates
// an older schema to the current one and records the app version. The caller owns the result.
sqlite::Result<sqlite::Database> open_database(const std::filesystem::path& path);

struct OpenDatabaseOptions {
  // A file from outside (an import): SQLite's defensive mode and an untrusted schema, so the
  // file's own schema cannot call functions with side effects or corrupt it on purpose.
  bool untrusted = false;
};
sqlite::Result<sqlite::Database> open_database(const std::filesystem::path& path, const OpenDatabaseOptions& options);

sqlite::Result<void> set_journal_mode(sqlite::Database& db, std::string_view mode);

// Succeeds unless the `appVersion` setting names a version newer than this engine.
sqlite::Result<void> check_app_version(sqlite::Database& db);

// Writes a compacted copy of the open database to "<path>.bak-v<version>" (or a free variant of
// that name), through a ".partial" file; an existing file is never replaced.
sqlite::Result<void> backup_database(sqlite::Database& db, const std::filesystem::path& path, int64_t version);

// Records APP_VERSION under `appVersion` unless an equal or newer version is stored.
sqlite::Result<void> store_app_version(sqlite::Database& db);

// "major.minor.patch" with an optional "-..." or "+..." suffix; surrounding white space allowed.
std::optional<AppVersion> parse_app_version(std::string_view text);

sqlite::Error newer_database_error(int64_t stored_version);

// Gives the database file and its "-wal" and "-shm" companions, where they exist, mode 0600.
sqlite::Result<void> restrict_database_files(const std::filesystem::path& path);

}  // namespace pellakin::db
