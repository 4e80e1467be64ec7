#include "engine/src/computer/browser_profiles.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>
#include <string.h>
#include <vector>

#include "base/record/record_fields.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/agent_record/agent_json.hpp"
#include "engine/src/agent_record/agent_rows.hpp"
#include "engine/src/core/agents.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/db/settings.hpp"
#include "engine/src/dispatch_args/args.hpp"
#include "engine/src/dispatch_args/declared_args.hpp"

namespace pellakin::computer {
namespace {

int64_t stamp_ms(int64_t seconds, int64_t nanos) {
  if (seconds < 0) return 0;
  return seconds * 1000 + nanos / 1'000'000;
}

// Birth time where the file system keeps one, else the last change of the contents.
int64_t folder_created_ms(const std::filesystem::path& path) {
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &sx) == 0) {
    if (sx.stx_mask & STATX_BTIME) return stamp_ms(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
    if (sx.stx_mask & STATX_MTIME) return stamp_ms(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
  }
  return 0;
}

Result<std::string> profile_names_json(const std::filesystem::path& data_dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(data_dir / kProfilesFolder, ec);
  if (ec == std::errc::no_such_file_or_directory) return std::string("[]");
  if (ec) return fail(os_error_text(ec));
  std::vector<std::string> names;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (!text::is_valid_utf8(name) || !check_browser_profile_name(name)) continue;
    names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  Json list = Json::array();
  for (const auto& name : names) {
    if (auto p = load_browser_profile(data_dir, name)) list.push_back(browser_profile_json(*p));
  }
  return json::write(list);
}

Result<BrowserProfile> create_profile(const std::filesystem::path& data_dir, const std::string& name) {
  if (auto ok = check_browser_profile_name(name); !ok) return std::unexpected(ok.error());
  std::error_code ec;
  std::filesystem::create_directories(data_dir / kProfilesFolder, ec);
  if (ec) return fail(os_error_text(ec));
  std::filesystem::path folder = data_dir / kProfilesFolder / name;
  if (::mkdir(folder.c_str(), 0777) != 0) {
    int err = errno;
    if (err == EEXIST) return fail("Browser profile already exists");
    return fail(os_error_text(std::error_code(err, std::generic_category())));
  }
  return load_browser_profile(data_dir, name);
}

Status delete_profile(core::Core& core, const std::string& name) {
  if (auto ok = check_browser_profile_name(name); !ok) return ok;
  auto profile = load_browser_profile(core.data_dir, name);
  if (!profile) return std::unexpected(profile.error());
  auto detached = core.with_db([&](sqlite::Database& db) -> Result<std::vector<agent::Agent>> {
    static const std::string sql = fmt::format(
        "UPDATE agents SET browser_profile = NULL WHERE browser_profile = ?1 RETURNING {}", agent::AGENT_COLUMNS);
    auto st = db.query(sql, name);
    if (!st) return fail(db::sql_error_text(st.error()));
    auto rows = agent::collect_agents(*st);
    if (!rows) return fail(db::sql_error_text(rows.error()));
    return std::move(*rows);
  });
  if (!detached) return std::unexpected(detached.error());
  for (const auto& a : *detached) core::emit_agent_event(core, a);
  std::error_code ec;
  std::filesystem::remove_all(core.data_dir / kProfilesFolder / name, ec);
  if (ec) return fail(os_error_text(ec));
  return {};
}

Result<agent::Agent> set_agent_profile(core::Core& core, const std::string& agent_id,
                                       const std::optional<std::string>& name) {
  if (name) {
    if (auto ok = check_browser_profile_name(*name); !ok) return std::unexpected(ok.error());
    if (auto p = load_browser_profile(core.data_dir, *name); !p) return std::unexpected(p.error());
  }
  auto updated = core.with_db([&](sqlite::Database& db) -> Result<agent::Agent> {
    static const std::string sql =
        fmt::format("UPDATE agents SET browser_profile = ?2 WHERE id = ?1 RETURNING {}", agent::AGENT_COLUMNS);
    auto st = db.prepare(sql);
    if (!st) return fail(db::sql_error_text(st.error()));
    auto row = agent::query_agent_row(*st, agent_id, name);
    if (!row && agent::is_no_rows(row.error())) return fail("agent not found");
    if (!row) return fail(db::sql_error_text(row.error()));
    return std::move(*row);
  });
  if (updated) core::emit_agent_event(core, *updated);
  return updated;
}

}  // namespace

std::string os_error_text(const std::error_code& error) {
  return fmt::format("{} (os error {})", ::strerror(error.value()), error.value());
}

Json browser_profile_json(const BrowserProfile& p) {
  static constexpr record::Field<BrowserProfile> fields[] = {
      {"name", &BrowserProfile::name}, {"path", &BrowserProfile::path}, {"bytes", &BrowserProfile::bytes},
      {"createdAt", &BrowserProfile::created_at},
  };
  return record::to_json<BrowserProfile>(p, fields);
}

Status check_browser_profile_name(std::string_view name) {
  bool ok = !name.empty() && name.size() <= 32;
  for (char c : name) ok = ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-');
  if (!ok) return fail("Invalid profile name");
  return {};
}

Result<BrowserProfile> load_browser_profile(const std::filesystem::path& data_dir, const std::string& name) {
  std::filesystem::path folder = data_dir / kProfilesFolder / name;
  std::error_code ec;
  auto status = std::filesystem::symlink_status(folder, ec);
  if (ec || !std::filesystem::is_directory(status)) return fail("Unknown browser profile");
  BrowserProfile p;
  p.name = name;
  p.path = text::lossy_utf8(folder.string());
  p.bytes = folder_size(folder);
  p.created_at = folder_created_ms(folder);
  return p;
}

uint64_t folder_size(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return 0;
  uint64_t total = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    auto status = it->symlink_status(entry_ec);
    if (entry_ec) continue;
    if (std::filesystem::is_directory(status)) {
      total += folder_size(it->path());
    } else if (std::filesystem::is_regular_file(status)) {
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) == 0) total += static_cast<uint64_t>(st.st_size);
    }
  }
  return total;
}

Result<dispatch::BlockingJob> list_browser_profiles_command(const dispatch::CommandContext& ctx, const dispatch::Args&) {
  return dispatch::BlockingJob([core = ctx.core]() -> dispatch::CommandReply { return profile_names_json(core->data_dir); });
}

Result<dispatch::BlockingJob> create_browser_profile_command(const dispatch::CommandContext& ctx,
                                                             dispatch::NameRequest r) {
  return dispatch::BlockingJob([core = ctx.core, name = std::move(r.name)]() -> dispatch::CommandReply {
    auto p = create_profile(core->data_dir, name);
    if (!p) return std::unexpected(p.error());
    return json::write(browser_profile_json(*p));
  });
}

Result<dispatch::BlockingJob> delete_browser_profile_command(const dispatch::CommandContext& ctx,
                                                             dispatch::NameRequest r) {
  return dispatch::BlockingJob([core = ctx.core, name = std::move(r.name)]() -> dispatch::CommandReply {
    return dispatch::take_unit_reply(delete_profile(*core, name));
  });
}

Result<dispatch::BlockingJob> set_agent_browser_profile_command(const dispatch::CommandContext& ctx,
                                                                SetAgentBrowserProfileRequest r) {
  return dispatch::BlockingJob(
      [core = ctx.core, id = std::move(r.agent_id), name = std::move(r.name)]() -> dispatch::CommandReply {
        return agent::reply_agent(set_agent_profile(*core, id, name));
      });
}

}  // namespace pellakin::computer
