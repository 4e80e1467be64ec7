// goal_items_add, goal_items, goal_events and goal_export.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fs/files.hpp"
#include "base/sqlite/collect_rows.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/dispatch_args/args.hpp"
#include "engine/src/goals/goal_commands.hpp"
#include "engine/src/goals/goal_export.hpp"
#include "engine/src/goals/goal_items.hpp"
#include "engine/src/goals/goal_ledger.hpp"
#include "engine/src/dispatch_args/declared_args.hpp"

namespace pellakin::goals {
namespace {

Result<std::string> add_items_by_owner(core::Core& core, int64_t goal_id, const std::vector<std::string>& texts) {
  auto goal = require_goal(core, goal_id);
  if (!goal) return std::unexpected(goal.error());
  if (goal->mode != "batch") return fail("Items are for batch goals");
  if (!is_live_status(goal->status)) return fail("Goal has ended");
  auto added = core.with_db([&](sqlite::Database& db) -> Result<ItemsAdded> {
    if (auto room = check_goal_item_room(db, goal_id, texts.size()); !room) return std::unexpected(room.error());
    auto r = insert_goal_items(db, goal_id, texts);
    if (!r) return fail(r.error().message);
    return *r;
  });
  if (!added) return std::unexpected(added.error());
  add_goal_event(core, goal_id, std::nullopt, "item",
                 fmt::format("You added {} items ({} duplicates)", added->added, added->duplicates));
  emit_goal_event(core, goal_id);
  Json out = Json::object();
  out["added"] = added->added;
  out["duplicates"] = added->duplicates;
  out["total"] = added->total;
  return json::write(out);
}

constexpr std::string_view kItemColumns = "id, key, input, status, attempts, result_json, error";

Result<std::vector<GoalItem>> read_items(sqlite::Database& db, const std::string& sql, int64_t goal_id,
                                         std::optional<std::string> status, int64_t before, int64_t limit) {
  auto st = db.query(sql, goal_id, status, before, limit);
  if (!st) return fail(st.error().message);
  return sqlite::collect_rows(*st, goal_item_from_row);
}

bool is_item_status(std::string_view s) {
  return s == "pending" || s == "in_flight" || s == "done" || s == "failed" || s == "skipped";
}

Result<std::string> item_page(core::Core& core, int64_t goal_id, const std::optional<std::string>& status,
                              std::optional<int64_t> before, std::optional<int64_t> limit) {
  if (auto goal = require_goal(core, goal_id); !goal) return std::unexpected(goal.error());
  if (status && !is_item_status(*status)) return fail("Unknown item status");
  const int64_t page = limit ? std::clamp<int64_t>(*limit, 1, 500) : 200;
  static const std::string sql = fmt::format(
      "SELECT {0} FROM (SELECT {0} FROM goal_items WHERE goal_id = ?1 AND (?2 IS NULL OR status = ?2) AND id < ?3 "
      "ORDER BY id DESC LIMIT ?4) ORDER BY id",
      kItemColumns);
  auto items = core.with_db([&](sqlite::Database& db) {
    return read_items(db, sql, goal_id, status, before.value_or(INT64_MAX), page);
  });
  if (!items) return std::unexpected(items.error());
  Json out = Json::array();
  for (const auto& item : *items) out.push_back(goal_item_json(item));
  return json::write(out);
}

Result<std::string> event_page(core::Core& core, int64_t goal_id, std::optional<int64_t> before,
                               std::optional<int64_t> limit) {
  auto events = list_goal_events(core, goal_id, before, limit);
  if (!events) return std::unexpected(events.error());
  Json out = Json::array();
  for (const auto& e : *events) out.push_back(goal_event_json(e));
  return json::write(out);
}

// A new file only: an existing path (a link too) is refused and left as it was.
Status write_new_file(const std::string& path, std::string_view content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(fs::errno_text(errno));
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return fail(fs::errno_text(err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return fail(fs::errno_text(errno));
  return {};
}

Result<std::string> export_items(core::Core& core, int64_t goal_id, const std::string& format, const std::string& path) {
  if (format != "csv" && format != "json") return fail("Export format must be csv or json");
  if (auto goal = require_goal(core, goal_id); !goal) return std::unexpected(goal.error());
  const std::string target(text::trim(path));
  if (target.empty()) return fail("path must not be blank");
  static const std::string sql = fmt::format(
      "SELECT {} FROM goal_items WHERE goal_id = ?1 AND (?2 IS NULL OR status = ?2) AND id < ?3 ORDER BY id LIMIT ?4",
      kItemColumns);
  auto items = core.with_db([&](sqlite::Database& db) {
    return read_items(db, sql, goal_id, std::nullopt, INT64_MAX, INT64_MAX);
  });
  if (!items) return std::unexpected(items.error());
  const std::string text = format == "csv" ? goal_items_csv(*items) : goal_items_json_text(*items);
  if (auto written = write_new_file(target, text); !written) return std::unexpected(written.error());
  Json out = Json::object();
  out["path"] = target;
  out["rows"] = static_cast<int64_t>(items->size());
  return json::write(out);
}

}  // namespace

Result<dispatch::BlockingJob> goal_items_add_command(const dispatch::CommandContext& ctx, GoalItemsAddRequest r) {
  core::CorePtr core = ctx.core;
  return dispatch::BlockingJob([core, goal_id = r.goal_id, items = std::move(r.items)]() -> dispatch::CommandReply {
    return add_items_by_owner(*core, goal_id, items);
  });
}

Result<dispatch::BlockingJob> goal_items_command(const dispatch::CommandContext& ctx, GoalItemsRequest r) {
  return dispatch::BlockingJob(
      [core = ctx.core, goal_id = r.goal_id, status = std::move(r.status), before = r.before,
       limit = r.limit]() -> dispatch::CommandReply { return item_page(*core, goal_id, status, before, limit); });
}

Result<dispatch::BlockingJob> goal_events_command(const dispatch::CommandContext& ctx, dispatch::IdPageRequest r) {
  core::CorePtr core = ctx.core;
  return dispatch::BlockingJob(
      [core, goal_id = r.id, before = r.before, limit = r.limit]() -> dispatch::CommandReply {
        return event_page(*core, goal_id, before, limit);
      });
}

Result<dispatch::BlockingJob> goal_export_command(const dispatch::CommandContext& ctx, GoalExportRequest r) {
  core::CorePtr core = ctx.core;
  return dispatch::BlockingJob(
      [core, goal_id = r.goal_id, format = std::move(r.format), path = std::move(r.path)]() -> dispatch::CommandReply {
        return export_items(*core, goal_id, format, path);
      });
}

}  // namespace pellakin::goals
