#include "engine/src/export/export_archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "base/core/random.hpp"
#include "base/fs/files.hpp"
#include "engine/src/core/trace_log.hpp"
#include "engine/src/db/open.hpp"
#include "engine/src/export/archive_checks.hpp"
#include "engine/src/export/remove_on_exit.hpp"
#include "engine/src/export/scrub.hpp"

namespace pellakin::xfer {
namespace {

constexpr std::chrono::seconds kWriteSeconds{1800};

Status copy_contents(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code ec;
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return fail(ec.message());
  return {};
}

}  // namespace

Json export_reply_json(const ExportSummary& summary) {
  Json excluded = Json::array();
  for (auto name : EXPORT_EXCLUDED) excluded.push_back(std::string(name));
  Json reply = Json::object();
  reply["path"] = summary.path;
  reply["bytes"] = summary.bytes;
  reply["files"] = summary.files;
  reply["excluded"] = std::move(excluded);
  return reply;
}

Status copy_tree(const std::filesystem::path& source, const std::filesystem::path& destination, uint64_t& files,
                 std::set<std::pair<dev_t, ino_t>>& seen) {
  if (auto made = fs::create_dirs(destination, 0700); !made) return made;
  std::error_code ec;
  std::filesystem::directory_iterator it(source, ec);
  if (ec) return fail(ec.message());
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const auto& from = it->path();
    auto to = destination / from.filename();
    struct stat st;
    if (::lstat(from.c_str(), &st) != 0) return fail(fs::errno_text(errno));
    if (S_ISDIR(st.st_mode)) {
      if (auto r = copy_tree(from, to, files, seen); !r) return r;
    } else if (S_ISREG(st.st_mode)) {
      bool first = seen.insert({st.st_dev, st.st_ino}).second;
      if (!first || ::link(from.c_str(), to.c_str()) != 0) {
        if (auto r = copy_contents(from, to); !r) return r;
      }
      ++files;
    }
  }
  if (ec) return fail(ec.message());
  return {};
}

Result<ExportSummary> write_export_archive(core::Core& core, std::string_view path_text) {
  auto checked = check_archive_path(path_text);
  if (!checked) return std::unexpected(checked.error());
  const std::filesystem::path target(*checked);
  struct stat parent;
  if (!target.has_filename() || target.parent_path() == target ||
      ::stat(target.parent_path().c_str(), &parent) != 0 || !S_ISDIR(parent.st_mode)) {
    return fail("The folder for that path does not exist");
  }

  const std::filesystem::path staging = core.data_dir / ("export-tmp-" + uuid_v4());
  if (auto made = fs::create_dirs(staging, 0700); !made) return std::unexpected(made.error());
  RemoveOnExit cleanup(staging);

  const auto copy = staging / std::string(db::DATABASE_FILE);
  // On a read connection: under WAL it copies one committed snapshot, and a large database's
  // copy does not hold up every other call waiting for the writer.
  auto vacuumed = core.with_reader([&](sqlite::Database& db) { return db.execute("VACUUM INTO ?1", copy.string()); });
  if (!vacuumed) return std::unexpected(vacuumed.error().message);
  if (auto scrubbed = scrub_database_copy(copy); !scrubbed) return std::unexpected(scrubbed.error());

  std::vector<std::string> entries = {std::string(db::DATABASE_FILE)};
  uint64_t files = 1;
  std::set<std::pair<dev_t, ino_t>> seen;
  for (auto name : EXPORT_FOLDERS) {
    auto folder = core.data_dir / std::string(name);
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) continue;
    if (auto r = copy_tree(folder, staging / std::string(name), files, seen); !r) return std::unexpected(r.error());
    entries.emplace_back(name);
  }

  const std::string partial = fmt::format("{}.partial-{}", target.string(), uuid_v4());
  int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(fs::errno_text(errno));
  ::close(fd);

  Status written = [&]() -> Status {
    auto command = tar_command();
    command.arg("-czf").arg(partial).arg("-C").arg(staging.string()).args(entries);
    if (auto out = run_tar(std::move(command), kWriteSeconds); !out) return std::unexpected(out.error());
    if (::rename(partial.c_str(), target.c_str()) != 0) return fail(fs::errno_text(errno));
    return {};
  }();
  if (!written) {
    ::unlink(partial.c_str());
    if (written.error() == "Archive could not be read") return fail("Could not write the archive");
    return std::unexpected(written.error());
  }

  core::write_trace_line(core, "data.export", std::nullopt, "archive written");
  struct stat st;
  if (::stat(target.c_str(), &st) != 0) return fail(fs::errno_text(errno));
  return ExportSummary{target.string(), static_cast<uint64_t>(st.st_size), files};
}

}  // namespace pellakin::xfer
