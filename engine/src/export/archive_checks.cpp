#include "engine/src/export/archive_checks.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/fs/fd.hpp"
#include "base/fs/files.hpp"
#include "base/json/json.hpp"
#include "base/process/lookup.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/db/migrations.hpp"
#include "engine/src/rt/child_env.hpp"
#include "base/rt/search_path.hpp"

namespace pellakin::xfer {
namespace {

constexpr std::string_view kNotExport = "Archive is not a Pellakin export";
constexpr std::string_view kUnreadable = "Archive could not be read";
constexpr std::string_view kTooLarge = "Archive is too large";
constexpr std::string_view kUnsafePath = "Archive contains an unsafe path";
constexpr std::string_view kSpecial = "Archive contains a link or special file";
constexpr std::string_view kUnsafeValue = "Archive contains an unsafe value";

// Lines at "\n" with a "\r" before it dropped, and no empty line after a final "\n".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && text::is_ascii_space(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !text::is_ascii_space(line[i])) ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

std::optional<uint64_t> parse_size(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

uint64_t add_saturating(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

Status check_entry_name(std::string_view name) {
  if (name.find('\\') != std::string_view::npos || name.starts_with('~')) return fail(std::string(kUnsafePath));
  if (name.starts_with('/')) return fail(std::string(kUnsafePath));
  std::vector<std::string_view> parts;
  std::string_view rest = name;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    if (part == "..") return fail(std::string(kUnsafePath));
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (parts.empty()) return {};
  if (parts[0] == ARCHIVE_ROOTS[0]) {
    if (parts.size() == 1) return {};
    return fail(std::string(kNotExport));
  }
  if (std::find(ARCHIVE_ROOTS.begin() + 1, ARCHIVE_ROOTS.end(), parts[0]) != ARCHIVE_ROOTS.end()) return {};
  return fail(std::string(kNotExport));
}

// Each tar run sees exactly the named file; the size limit is checked on the descriptor that
// is then read.
struct OpenedArchive {
  std::string path;
  UniqueFd fd;
  uint64_t size = 0;
};

Result<OpenedArchive> open_archive(std::string_view text) {
  auto path = check_archive_path(text);
  if (!path) return std::unexpected(path.error());
  // Non-blocking, so a pipe put in the file's place cannot hang the open.
  UniqueFd fd(::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return fail("Archive not found");
  if (static_cast<uint64_t>(st.st_size) > kArchiveByteLimit) return fail(std::string(kTooLarge));
  return OpenedArchive{std::move(*path), std::move(fd), static_cast<uint64_t>(st.st_size)};
}

Result<ArchiveListing> list_file(const std::string& listed_path, std::string shown_path, uint64_t size,
                                 std::chrono::seconds limit) {
  auto plain_cmd = tar_command();
  plain_cmd.arg("-tzf").arg(listed_path);
  auto plain = run_tar(std::move(plain_cmd), limit);
  if (!plain) return std::unexpected(plain.error());
  auto long_cmd = tar_command();
  long_cmd.arg("-tvzf").arg(listed_path);
  auto long_listing = run_tar(std::move(long_cmd), limit);
  if (!long_listing) return std::unexpected(long_listing.error());
  std::string plain_text = text::lossy_utf8(*plain);
  std::string long_text = text::lossy_utf8(*long_listing);
  if (auto ok = check_tar_listing(plain_text, long_text); !ok) return std::unexpected(ok.error());
  return ArchiveListing{std::move(shown_path), size, std::move(plain_text)};
}

bool has_control(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 32 || u == 127;
  });
}

// Every row of a one-column query as text; anything else (or a failing query) is no export.
Result<std::vector<std::string>> text_column(sqlite::Database& db, std::string_view sql) {
  auto st = db.prepare(sql);
  if (!st) return fail(std::string(kNotExport));
  std::vector<std::string> out;
  while (true) {
    auto row = st->step();
    if (!row) return fail(std::string(kNotExport));
    if (!*row) break;
    if (sqlite3_column_type(st->raw(), 0) != SQLITE_TEXT) return fail(std::string(kNotExport));
    out.push_back(st->text(0));
  }
  return out;
}

}  // namespace

Result<std::string> check_archive_path(std::string_view text) {
  std::string_view trimmed = text::trim(text);
  if (trimmed.empty()) return fail("Path is required");
  if (!trimmed.starts_with('/')) return fail("Path must be absolute");
  return std::string(trimmed);
}

process::Command tar_command() {
  // Never from a folder of the home on the search path: a run may have put a tar there.
  process::Command command(rt::find_program_outside_runs("tar", rt::discover_login_path()).value_or("/usr/bin/tar"));
  rt::strip_service_env(command);
  command.env("COPYFILE_DISABLE", "1");
  return command;
}

Result<std::string> run_tar(process::Command command, std::chrono::seconds limit) {
  process::RunOptions options;
  options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
  options.max_output = kTarOutputLimit + 1;
  auto out = process::run(std::move(command), options);
  if (!out) return failf("tar failed: {}", out.error());
  if (out->timed_out) return fail(std::string(kUnreadable));
  if (out->out.size() > kTarOutputLimit) return fail(std::string(kTooLarge));
  if (!out->status.success()) return fail(std::string(kUnreadable));
  return std::move(out->out);
}

Status check_tar_listing(std::string_view plain, std::string_view long_listing) {
  auto names = split_lines(plain);
  auto lines = split_lines(long_listing);
  if (names.empty()) return fail(std::string(kNotExport));
  if (names.size() > kArchiveEntryLimit) return fail(std::string(kTooLarge));
  if (names.size() != lines.size()) return fail(std::string(kUnreadable));
  uint64_t total = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (auto ok = check_entry_name(names[i]); !ok) return ok;
    std::string_view line = lines[i];
    if (!line.starts_with('-') && !line.starts_with('d')) return fail(std::string(kSpecial));
    auto fields = split_fields(line);
    if (fields.size() < 2) return fail(std::string(kUnreadable));
    // GNU tar: "mode owner/group size ..."; BSD tar: "mode links owner group size ...".
    std::size_t at = fields[1].find('/') != std::string_view::npos ? 2 : 4;
    if (at >= fields.size()) return fail(std::string(kUnreadable));
    auto size = parse_size(fields[at]);
    if (!size) return fail(std::string(kUnreadable));
    total = add_saturating(total, *size);
    if (total > kArchiveByteLimit) return fail(std::string(kTooLarge));
  }
  return {};
}

Result<ArchiveListing> list_archive_entries(std::string_view path) {
  auto opened = open_archive(path);
  if (!opened) return std::unexpected(opened.error());
  std::string listed = opened->path;
  return list_file(listed, std::move(opened->path), opened->size, kTarListSeconds);
}

Result<ArchiveListing> copy_and_list_archive(std::string_view path, const std::filesystem::path& copy,
                                             std::chrono::seconds limit) {
  auto opened = open_archive(path);
  if (!opened) return std::unexpected(opened.error());
  // Back to blocking reads for the copy.
  ::fcntl(opened->fd.get(), F_SETFL, ::fcntl(opened->fd.get(), F_GETFL) & ~O_NONBLOCK);
  UniqueFd out(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!out) return fail(fs::errno_text(errno));
  uint64_t copied = 0;
  std::vector<char> buf(1 << 20);
  while (true) {
    ssize_t got = ::read(opened->fd.get(), buf.data(), buf.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(std::string(kUnreadable));
    if (got == 0) break;
    copied += static_cast<uint64_t>(got);
    // The file may have grown since it was looked at.
    if (copied > kArchiveByteLimit) return fail(std::string(kTooLarge));
    for (ssize_t done = 0; done < got;) {
      ssize_t w = ::write(out.get(), buf.data() + done, static_cast<std::size_t>(got - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail(fs::errno_text(errno));
      done += w;
    }
  }
  if (::fsync(out.get()) != 0 && errno != EINVAL) return fail(fs::errno_text(errno));
  out.reset();
  return list_file(copy.string(), std::move(opened->path), copied, limit);
}

std::chrono::seconds tar_limit_for(uint64_t archive_size) {
  return kTarListSeconds + std::chrono::seconds(archive_size / (8u << 20));
}

Status walk_folder_tree(const std::filesystem::path& folder, uint64_t& total) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return fail(ec.message());
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0) return fail(fs::errno_text(errno));
    if (S_ISDIR(st.st_mode)) {
      if (auto ok = walk_folder_tree(it->path(), total); !ok) return ok;
    } else if (S_ISREG(st.st_mode)) {
      total = add_saturating(total, static_cast<uint64_t>(st.st_size));
      if (total > kArchiveByteLimit) return fail(std::string(kTooLarge));
    } else {
      return fail(std::string(kSpecial));
    }
  }
  if (ec) return fail(ec.message());
  return {};
}

sqlite::Result<sqlite::Database> open_archive_db(const std::filesystem::path& file) {
  auto db = sqlite::Database::open(file, sqlite::OpenMode::read_only);
  if (!db) return db;
  sqlite3_db_config(db->raw(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db->raw(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  return db;
}

Status archive_db_version(const std::filesystem::path& file) {
  auto db = open_archive_db(file);
  if (!db) return fail(std::string(kNotExport));
  auto version = db->query_value<int64_t>("PRAGMA user_version");
  if (!version || !*version) return fail(std::string(kNotExport));
  if (**version <= 0) return fail(std::string(kNotExport));
  if (**version > db::SCHEMA_VERSION) return fail("Archive is from a newer version");
  return {};
}

Status count_db_code_objects(const std::filesystem::path& file) {
  auto db = open_archive_db(file);
  if (!db) return fail(std::string(kNotExport));
  auto count = db->query_value<int64_t>(
      "SELECT count(*) FROM sqlite_master WHERE type IN ('trigger', 'view') "
      "OR (type = 'table' AND sql LIKE '%virtual%')");
  if (!count || !*count) return fail(std::string(kNotExport));
  if (**count > 0) return fail("Archive contains database objects Pellakin never creates");
  return {};
}

Status check_archive_values(sqlite::Database& db) {
  auto ids = text_column(db, "SELECT id FROM agents UNION ALL SELECT agent_id FROM attachments");
  if (!ids) return std::unexpected(ids.error());
  for (const auto& id : *ids) {
    if (id.empty() || id.find_first_of("/\\") != std::string::npos || id.find("..") != std::string::npos ||
        has_control(id)) {
      return fail(std::string(kUnsafeValue));
    }
  }
  auto urls = text_column(db,
                          "SELECT url FROM mcp_servers WHERE url IS NOT NULL "
                          "UNION ALL SELECT base_url FROM custom_providers WHERE base_url IS NOT NULL");
  if (!urls) return std::unexpected(urls.error());
  for (const auto& url : *urls) {
    if (has_control(url)) return fail(std::string(kUnsafeValue));
  }
  auto headers = text_column(db, "SELECT headers_json FROM mcp_servers");
  if (!headers) return std::unexpected(headers.error());
  for (const auto& text : *headers) {
    auto value = json::parse(text);
    if (!value || !value->is_object()) return fail(std::string(kUnsafeValue));
    for (const auto& [key, v] : value->items()) {
      if (!v.is_string() || has_control(key) || has_control(v.get_ref<const std::string&>())) {
        return fail(std::string(kUnsafeValue));
      }
    }
  }
  return {};
}

}  // namespace pellakin::xfer
