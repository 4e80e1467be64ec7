#include "engine/src/chat/storage_overview.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <map>
#include <set>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/core/clock.hpp"
#include "base/sqlite/row_values.hpp"
#include "engine/src/agent_record/agent_rows.hpp"
#include "engine/src/chat/agent_processes.hpp"
#include "engine/src/chat/attachment.hpp"
#include "engine/src/core/trace_log.hpp"
#include "engine/src/db/open.hpp"
#include "engine/src/dispatch_args/args.hpp"
#include "engine/src/dispatch_args/declared_args.hpp"

namespace pellakin::chat {

namespace stdfs = std::filesystem;

namespace {

constexpr int64_t largest_chats_limit = 10;

uint64_t walk_open_dir(int dir_fd, uint64_t& budget);

// One entry of an open folder, never following a link.
uint64_t entry_size(int dir_fd, const char* name, uint64_t& budget) {
  struct stat st{};
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  if (S_ISREG(st.st_mode)) return static_cast<uint64_t>(st.st_size);
  if (!S_ISDIR(st.st_mode)) return 0;
  const int fd = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  return walk_open_dir(fd, budget);
}

// Takes over `dir_fd`.
uint64_t walk_open_dir(int dir_fd, uint64_t& budget) {
  DIR* dir = ::fdopendir(dir_fd);
  if (!dir) {
    ::close(dir_fd);
    return 0;
  }
  uint64_t total = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.' && (e->d_name[1] == '\0' || (e->d_name[1] == '.' && e->d_name[2] == '\0'))) continue;
    if (budget == 0) break;
    --budget;
    total += entry_size(::dirfd(dir), e->d_name, budget);
  }
  ::closedir(dir);
  return total;
}

struct StorageAgent {
  std::string id, name;
  uint64_t workspace_bytes = 0, attachment_bytes = 0;
  int64_t messages = 0;
};

struct StorageChat {
  std::string agent_id, agent_name;
  std::optional<int64_t> thread_id;
  std::optional<std::string> title;
  int64_t messages = 0, bytes = 0;
};

sqlite::Result<std::vector<StorageChat>> largest_chats(sqlite::Database& db) {
  std::map<std::string, std::string> names;
  auto agents = agent::list_agent_rows(db);
  if (!agents) return std::unexpected(agents.error());
  for (const auto& a : *agents) names[a.id] = a.name;
  auto st = db.query(
      "SELECT m.agent_id, m.thread_id, t.title, COUNT(*), COALESCE(SUM(LENGTH(CAST(m.content AS BLOB))), 0)\n"
      "FROM messages m LEFT JOIN threads t ON t.id = m.thread_id\n"
      "WHERE m.thread_id IS NULL OR (t.hidden = 0 AND t.channel_id IS NULL)\n"
      "GROUP BY m.agent_id, m.thread_id ORDER BY 5 DESC, m.agent_id, m.thread_id LIMIT ?1",
      largest_chats_limit);
  if (!st) return std::unexpected(st.error());
  std::vector<StorageChat> out;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    StorageChat c;
    sqlite::row::Reader r{*st};
    r(c.agent_id, sqlite::row::text, 0);
    r(c.thread_id, sqlite::row::opt_integer, 1);
    r(c.title, sqlite::row::opt_text, 2);
    r(c.messages, sqlite::row::integer, 3);
    r(c.bytes, sqlite::row::integer, 4);
    if (r.error) return std::unexpected(*r.error);
    if (auto it = names.find(c.agent_id); it != names.end()) c.agent_name = it->second;
    out.push_back(std::move(c));
  }
  return out;
}

std::optional<uint64_t> free_disk_bytes(const stdfs::path& folder) {
  struct statvfs vfs{};
  if (::statvfs(folder.c_str(), &vfs) != 0) return std::nullopt;
  return static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
}

Json storage_bytes(uint64_t v) { return Json(static_cast<int64_t>(std::min<uint64_t>(v, INT64_MAX))); }

}  // namespace

uint64_t dir_size(const stdfs::path& path, uint64_t& budget) { return entry_size(AT_FDCWD, path.c_str(), budget); }

uint64_t clear_folder(const stdfs::path& path) {
  std::error_code ec;
  if (stdfs::symlink_status(path, ec).type() != stdfs::file_type::directory) return 0;
  uint64_t unlimited = UINT64_MAX;
  const uint64_t before = dir_size(path, unlimited);
  stdfs::remove_all(path, ec);  // what stays is simply not freed
  unlimited = UINT64_MAX;
  const uint64_t after = dir_size(path, unlimited);
  return after > before ? 0 : before - after;
}

Result<std::string> storage_overview_body(core::Core& core) {
  auto agents = core.with_db([](sqlite::Database& db) { return agent::list_agent_rows(db); });
  if (!agents) return fail(agents.error().message);
  uint64_t budget = kStorageWalkBudget;
  bool truncated = false;
  std::set<std::string> seen;
  uint64_t workspaces = 0;
  std::vector<StorageAgent> rows;
  for (const auto& a : *agents) {
    StorageAgent row{a.id, a.name};
    std::error_code ec;
    stdfs::path folder = stdfs::canonical(a.workspace, ec);
    if (ec) folder = a.workspace;
    if (is_broad_workspace(folder)) {
      truncated = true;
    } else {
      row.workspace_bytes = dir_size(folder, budget);
    }
    if (seen.insert(folder.string()).second) workspaces += row.workspace_bytes;
    if (auto dir = attachments_dir(core.data_dir, a.id)) row.attachment_bytes = dir_size(*dir, budget);
    auto count = core.with_db([&](sqlite::Database& db) {
      return db.query_value<int64_t>("SELECT COUNT(*) FROM messages WHERE agent_id = ?1", a.id);
    });
    if (!count) return fail(count.error().message);
    row.messages = count->value_or(0);
    rows.push_back(std::move(row));
  }
  const auto& data = core.data_dir;
  const uint64_t attachments = dir_size(data / "attachments", budget);
  const uint64_t browser_profiles = dir_size(data / "browser-profiles", budget);
  uint64_t logs = dir_size(data / "logs", budget);
  logs += dir_size(data / "trace.log", budget);
  const uint64_t caches = dir_size(data / "cache", budget);
  const uint64_t downloads = dir_size(data / "downloads", budget);
  const std::string db_file(db::DATABASE_FILE);
  uint64_t chat_history = 0;
  for (const char* suffix : {"", "-wal", "-shm"}) chat_history += dir_size(data / (db_file + suffix), budget);
  if (budget == 0) truncated = true;

  auto chats = core.with_db([](sqlite::Database& db) { return largest_chats(db); });
  if (!chats) return fail(chats.error().message);
  const auto free_disk = free_disk_bytes(data);

  Json out = Json::object();
  out["total"] = storage_bytes(workspaces + attachments + chat_history + browser_profiles + logs + caches + downloads);
  out["freeDisk"] = free_disk ? storage_bytes(*free_disk) : Json(nullptr);
  out["measuredAt"] = now_unix_ms();
  out["truncated"] = truncated;
  Json by_type = Json::object();
  by_type["workspaces"] = storage_bytes(workspaces);
  by_type["attachments"] = storage_bytes(attachments);
  by_type["chatHistory"] = storage_bytes(chat_history);
  by_type["browserProfiles"] = storage_bytes(browser_profiles);
  by_type["logs"] = storage_bytes(logs);
  by_type["caches"] = storage_bytes(caches);
  by_type["downloads"] = storage_bytes(downloads);
  out["byType"] = std::move(by_type);
  Json agent_list = Json::array();
  for (const auto& r : rows) {
    Json a = Json::object();
    a["agentId"] = r.id;
    a["name"] = r.name;
    a["workspaceBytes"] = storage_bytes(r.workspace_bytes);
    a["attachmentBytes"] = storage_bytes(r.attachment_bytes);
    a["messages"] = r.messages;
    agent_list.push_back(std::move(a));
  }
  out["agents"] = std::move(agent_list);
  Json chat_list = Json::array();
  for (const auto& c : *chats) {
    Json row = Json::object();
    row["agentId"] = c.agent_id;
    row["agentName"] = c.agent_name;
    row["threadId"] = c.thread_id ? Json(*c.thread_id) : Json(nullptr);
    row["title"] = c.title ? Json(*c.title) : Json(nullptr);
    row["messages"] = c.messages;
    row["bytes"] = c.bytes;
    chat_list.push_back(std::move(row));
  }
  out["largestChats"] = std::move(chat_list);
  return json::write(out);
}

Result<std::string> storage_cleanup_body(core::Core& core, std::string_view kind) {
  uint64_t freed = 0;
  if (kind == "caches") {
    freed = clear_folder(core.data_dir / "cache");
  } else if (kind == "logs") {
    uint64_t unlimited = UINT64_MAX;
    const uint64_t trace = dir_size(core.data_dir / "trace.log", unlimited);
    if (auto removed = core::clear_trace_files(core); !removed) return std::unexpected(removed.error());
    freed = clear_folder(core.data_dir / "logs") + trace;
  } else if (kind == "downloads") {
    freed = clear_folder(core.data_dir / "downloads");
  } else {
    return fail("Unknown cleanup kind");
  }
  Json out = Json::object();
  out["kind"] = std::string(kind);
  out["freedBytes"] = storage_bytes(freed);
  return json::write(out);
}

rt::Task<dispatch::CommandReply> storage_overview_command(dispatch::CommandContext ctx, dispatch::Args) {
  auto overview_job = rt::run_blocking([core = ctx.core]() { return storage_overview_body(*core); });
  co_return co_await std::move(overview_job);
}

rt::Task<dispatch::CommandReply> storage_cleanup_command(dispatch::CommandContext ctx, dispatch::TextRequest r) {
  auto cleanup_job = rt::run_blocking([core = ctx.core, kind = std::move(r.text)]() {
    return storage_cleanup_body(*core, kind);
  });
  co_return co_await std::move(cleanup_job);
}

}  // namespace pellakin::chat
