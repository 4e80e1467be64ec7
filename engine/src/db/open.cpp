#include "engine/src/db/open.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/core.h>

#include "base/core/clock.hpp"
#include "base/fs/fd.hpp"
#include "base/fs/files.hpp"
#include "base/text/utf8.hpp"
#include "base/text/whole_integer.hpp"
#include "engine/src/db/fresh_schema.hpp"
#include "engine/src/db/migrations.hpp"
#include "engine/src/db/settings.hpp"
#include "engine/src/rt/test_time_limit.hpp"

namespace pellakin::db {
namespace {

// SQLite's "cannot open" result code: every caller shows refusals as a failed open.
constexpr int CANT_OPEN = 14;

sqlite::Error cant_open(std::string message) { return sqlite::Error{CANT_OPEN, std::move(message)}; }

// SQLite tells a full disk under the shared-memory file it makes at the first read as an I/O
// error ("disk I/O error"), as if the disk were failing: it is said as every later write says it.
sqlite::Error full_disk_told(const std::filesystem::path& path, sqlite::Error error) {
  if ((error.code & 0xff) != SQLITE_IOERR) return error;
  struct statvfs disk {};
  const auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  if (::statvfs(folder.c_str(), &disk) != 0 || disk.f_bavail != 0) return error;
  return sqlite::Error{SQLITE_FULL, "database or disk is full"};
}

bool exists_no_follow(const std::string& name) {
  struct stat st;
  return ::lstat(name.c_str(), &st) == 0;
}

// Moves the finished copy to its name without ever replacing what is there; file systems
// without hard links fall back to a rename after a fresh check.
int publish_backup(const std::string& partial, const std::string& target) {
  if (::link(partial.c_str(), target.c_str()) == 0) {
    ::unlink(partial.c_str());
    return 0;
  }
  int err = errno;
  if (err != EPERM && err != ENOTSUP && err != EOPNOTSUPP && err != EMLINK) return err;
  if (exists_no_follow(target)) return EEXIST;
  if (::rename(partial.c_str(), target.c_str()) != 0) return errno;
  return 0;
}

// Processes that find a new, empty file in a folder take turns (a lock on the folder, apart
// from SQLite's own locks on the file): the copy below replaces the whole file, so only the
// first one makes it and a later one reads it as an existing file.
class CreationLock {
 public:
  explicit CreationLock(const std::filesystem::path& folder) {
    fd_.reset(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd_) (void)flock_waiting(fd_.get(), LOCK_EX);
  }

 private:
  UniqueFd fd_;
};

// A new file takes the final schema and its version as one copy of the build's image (a
// hundred CREATE statements cost a first start several times what the page copy does); a failure
// leaves it empty. This app's version follows in a transaction of its own: a file that lacks it
// gets it at its next open, like any file of an older app.
sqlite::Result<void> create_fresh_schema(sqlite::Database& db) {
  auto* image = static_cast<unsigned char*>(sqlite3_malloc64(FRESH_IMAGE_SIZE));
  if (!image) return std::unexpected(sqlite::Error{SQLITE_NOMEM, "out of memory for the new database"});
  std::memset(image, 0, FRESH_IMAGE_SIZE);
  for (const ImagePart& part : FRESH_IMAGE) std::memcpy(image + part.offset, part.bytes.data(), part.bytes.size());
  auto source = sqlite::Database::open_memory();
  if (!source) {
    sqlite3_free(image);
    return std::unexpected(source.error());
  }
  const auto size = static_cast<sqlite3_int64>(FRESH_IMAGE_SIZE);
  if (int rc = sqlite3_deserialize(source->raw(), "main", image, size, size,
                                   SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_READONLY);
      rc != SQLITE_OK) {
    return std::unexpected(source->last_error());
  }
  sqlite3_backup* copy = sqlite3_backup_init(db.raw(), "main", source->raw(), "main");
  if (!copy) return std::unexpected(db.last_error());
  sqlite3_backup_step(copy, -1);
  if (sqlite3_backup_finish(copy) != SQLITE_OK) return std::unexpected(db.last_error());
  return put_setting(db, "appVersion", APP_VERSION);
}

}  // namespace

sqlite::Error newer_database_error(int64_t stored_version) {
  return cant_open(fmt::format(
      "This data was saved by a newer version of Pellakin (database version {}, this app knows up to {}). "
      "Update Pellakin to open it.",
      stored_version, SCHEMA_VERSION));
}

// SQLite's own words name neither the file nor what to do; nothing is written to such a file.
sqlite::Error unreadable_database_error(const std::filesystem::path& path, sqlite::Error e) {
  if ((e.code & 0xff) != SQLITE_NOTADB) return e;
  return cant_open(fmt::format(
      "{} is not a database this app can read ({}). Nothing in it was changed: move it away to start with an empty "
      "one, or put a backup in its place.",
      path.string(), e.message));
}

std::optional<AppVersion> parse_app_version(std::string_view text) {
  std::string_view s = text::trim(text);
  if (auto cut = s.find_first_of("-+"); cut != std::string_view::npos) s = s.substr(0, cut);
  AppVersion out{};
  std::size_t part = 0;
  while (true) {
    auto dot = s.find('.');
    std::string_view piece = s.substr(0, dot);
    if (part >= 3 || piece.empty()) return std::nullopt;
    auto value = text::parse_digits<uint64_t>(piece);
    if (!value) return std::nullopt;
    out[part++] = *value;
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  if (part != 3) return std::nullopt;
  return out;
}

sqlite::Result<void> set_journal_mode(sqlite::Database& db, std::string_view mode) {
  // A pragma value cannot be bound, so only a bare word is let into the statement.
  bool word = !mode.empty();
  for (char c : mode) word = word && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
  if (!word) return std::unexpected(sqlite::Error{1, fmt::format("unknown journal mode: {}", mode)});
  return db.exec(fmt::format("PRAGMA journal_mode = {}", mode));
}

sqlite::Result<void> check_app_version(sqlite::Database& db) {
  auto has_settings = db.query_value<int64_t>(
      "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'settings')");
  if (!has_settings) return std::unexpected(has_settings.error());
  if (has_settings->value_or(0) == 0) return {};
  auto stored = read_setting(db, "appVersion");
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return {};
  auto theirs = parse_app_version(**stored);
  if (theirs && *theirs > *parse_app_version(APP_VERSION)) {
    return std::unexpected(cant_open(fmt::format(
        "This data was last opened by Pellakin {}, newer than this app ({}). Update Pellakin to open it; "
        "this version will not change it.",
        **stored, APP_VERSION)));
  }
  return {};
}

sqlite::Result<void> store_app_version(sqlite::Database& db) {
  auto stored = read_setting(db, "appVersion");
  if (!stored) return std::unexpected(stored.error());
  if (*stored) {
    auto theirs = parse_app_version(**stored);
    if (theirs && *theirs >= *parse_app_version(APP_VERSION)) return {};
  }
  return put_setting(db, "appVersion", APP_VERSION);
}

sqlite::Result<void> backup_database(sqlite::Database& db, const std::filesystem::path& path, int64_t version) {
  const std::string first = fmt::format("{}.bak-v{}", path.string(), version);
  std::string chosen = first;
  // Anything at the name, a dangling link included, keeps it: a backup never replaces a file.
  for (int k = 1; exists_no_follow(chosen); ++k) chosen = fmt::format("{}-{}-{}", first, now_unix_ms(), k);
  const std::string partial = chosen + ".partial";
  ::unlink(partial.c_str());

  auto failed = [&](const std::string& detail) {
    ::unlink(partial.c_str());
    return std::unexpected(cant_open(
        fmt::format("Could not back up the database before updating it, so it was left as it was: {}", detail)));
  };
  // The copy holds everything the database holds, so it never exists with wider permissions.
  int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return failed(fs::errno_text(errno));
  ::close(fd);
  if (auto r = db.execute("VACUUM INTO ?1", partial); !r) return failed(r.error().message);
  if (int err = publish_backup(partial, chosen); err != 0) return failed(fs::errno_text(err));
  return {};
}

sqlite::Result<void> restrict_database_files(const std::filesystem::path& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::string name = path.string() + suffix;
    struct stat st;
    if (::stat(name.c_str(), &st) != 0) continue;
    if ((st.st_mode & 07777) == 0600) continue;
    if (::chmod(name.c_str(), 0600) != 0) {
      return std::unexpected(
          cant_open(fmt::format("Could not restrict the permissions of {}: {}", name, fs::errno_text(errno))));
    }
  }
  return {};
}

sqlite::Result<sqlite::Database> open_database(const std::filesystem::path& path) {
  return open_database(path, OpenDatabaseOptions{});
}

namespace {

sqlite::Result<sqlite::Database> open_database_file(const std::filesystem::path& path,
                                                    const OpenDatabaseOptions& options) {
  // Create the file ourselves so that it never exists with wider permissions than 0600.
  if (!path.native().starts_with("file:")) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
  auto opened = sqlite::Database::open(path, sqlite::OpenMode::read_write_create, /*uri_names=*/true);
  if (!opened) return opened;
  sqlite::Database db = std::move(*opened);
  if (options.untrusted) {
    sqlite3_db_config(db.raw(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db.raw(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  }

  // Another program holding the write lock is waited for this long (tests shorten it).
  const auto busy_wait = rt::test_time_limit("PELLAKIN_TEST_BUSY_WAIT_MS", std::chrono::milliseconds(5000));
  if (auto r = db.set_busy_timeout(static_cast<int>(busy_wait.count())); !r) return std::unexpected(r.error());
  if (auto r = db.exec("PRAGMA foreign_keys = 1"); !r) return std::unexpected(r.error());

  auto read = db.query_value<int64_t>("PRAGMA user_version");
  if (!read) return std::unexpected(unreadable_database_error(path, read.error()));
  std::optional<CreationLock> creating;
  if (read->value_or(0) == 0 && !path.native().starts_with("file:")) {
    creating.emplace(path.parent_path());
    read = db.query_value<int64_t>("PRAGMA user_version");
    if (!read) return std::unexpected(read.error());
  }
  const int64_t version = read->value_or(0);
  if (version < 0) {
    return std::unexpected(sqlite::Error{20, fmt::format("The database version {} is not a valid version.", version)});
  }
  // Both refusals come before anything is written, the journal mode switch included, so a
  // refused file keeps its exact bytes.
  if (version > SCHEMA_VERSION) return std::unexpected(newer_database_error(version));
  if (version >= 1) {
    if (auto r = check_app_version(db); !r) return std::unexpected(r.error());
  }

  // Under WAL a commit is safe from a crash of the process without its own fsync; only a power
  // cut can take back the last commits before a checkpoint. Set first, so that the switch of a
  // new file to WAL (one rollback-journal write of its header) syncs twice rather than four times.
  if (auto r = db.exec("PRAGMA synchronous = NORMAL"); !r) return std::unexpected(r.error());
  if (auto r = set_journal_mode(db, "WAL"); !r) return std::unexpected(r.error());
  if (version >= 1 && version < SCHEMA_VERSION) {
    if (auto r = backup_database(db, path, version); !r) return std::unexpected(r.error());
  }
  if (version == 0) {
    if (auto r = create_fresh_schema(db); !r) return std::unexpected(r.error());
  } else {
    if (auto r = run_migrations(db, static_cast<int>(version)); !r) return std::unexpected(r.error());
    if (auto r = store_app_version(db); !r) return std::unexpected(r.error());
  }
  if (auto r = restrict_database_files(path); !r) return std::unexpected(r.error());
  return db;
}

}  // namespace

sqlite::Result<sqlite::Database> open_database(const std::filesystem::path& path, const OpenDatabaseOptions& options) {
  auto opened = open_database_file(path, options);
  if (!opened) return std::unexpected(full_disk_told(path, std::move(opened.error())));
  return opened;
}

}  // namespace pellakin::db
