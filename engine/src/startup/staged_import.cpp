#include "engine/src/startup/staged_import.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "base/fs/files.hpp"
#include "engine/src/export/import_journal.hpp"

namespace pellakin::startup {
namespace {

bool has_status(const std::filesystem::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

void report(const std::string& reason) { std::fprintf(stderr, "Data import did not finish: %s\n", reason.c_str()); }

StagedImportOutcome failed(StagedImportOutcome::State state, std::string reason) {
  report(reason);
  return {state, std::move(reason)};
}

Status rename_into(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(fs::errno_text(errno));
  return {};
}

}  // namespace

Status move_aside(const std::filesystem::path& source, const std::filesystem::path& target_dir,
                  const std::string& name) {
  if (!has_status(source)) return {};
  auto target = target_dir / name;
  for (int k = 1; has_status(target); ++k) target = target_dir / (name + "." + std::to_string(k));
  return rename_into(source, target);
}

StagedImportOutcome finish_staged_import(const std::filesystem::path& data_dir) {
  using State = StagedImportOutcome::State;
  auto staging = data_dir / "import-staging";
  auto text = fs::read_file_if_exists(staging / ".swap.json");
  if (!text) return failed(State::failed_whole, text.error());
  if (!*text) {
    // Only a missing journal means nothing is staged; a staging folder without one is the
    // remains of an import that never finished staging.
    std::error_code ec;
    if (has_status(staging)) {
      std::filesystem::remove_all(staging, ec);
      if (ec) return failed(State::failed_whole, ec.message());
    }
    return {};
  }
  auto journal = xfer::parse_journal(**text);
  if (!journal) return failed(State::failed_whole, journal.error());

  auto listed = [&](const std::string& name) {
    for (const auto& i : journal->items) {
      if (i == name) return true;
    }
    return false;
  };
  // An earlier, interrupted completion already swapped in whatever is listed but gone.
  bool begun = false;
  for (const char* name : {"skills", "attachments", "browser-profiles", "pellakin.sqlite3"}) {
    if (listed(name) && !has_status(staging / name)) begun = true;
  }
  auto fail_step = [&](const std::string& reason) {
    return failed(begun ? State::failed_mixed : State::failed_whole, reason);
  };

  auto aside = data_dir / ("pre-import-" + std::to_string(journal->at));
  std::error_code ec;
  std::filesystem::create_directories(aside, ec);
  if (ec) return fail_step(ec.message());

  for (const char* name : {"skills", "attachments", "browser-profiles"}) {
    auto staged = staging / name;
    bool staged_here = has_status(staged);
    if (listed(name) && !staged_here) continue;
    if (auto r = move_aside(data_dir / name, aside, name); !r) return fail_step(r.error());
    if (staged_here) {
      if (auto r = rename_into(staged, data_dir / name); !r) return fail_step(r.error());
      begun = true;
    }
  }
  auto staged_db = staging / "pellakin.sqlite3";
  if (has_status(staged_db)) {
    for (const char* name : {"pellakin.sqlite3", "pellakin.sqlite3-wal", "pellakin.sqlite3-shm"}) {
      if (auto r = move_aside(data_dir / name, aside, name); !r) return fail_step(r.error());
      // The live database is gone from its place from here on.
      begun = true;
    }
    if (auto r = rename_into(staged_db, data_dir / "pellakin.sqlite3"); !r) return fail_step(r.error());
  }
  // Everything staged is in place now; a staging folder that stays is only retried.
  std::filesystem::remove_all(staging, ec);
  if (ec) return failed(State::failed_whole, ec.message());
  return {State::finished, {}};
}

}  // namespace pellakin::startup
