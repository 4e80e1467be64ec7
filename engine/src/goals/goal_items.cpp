#include "engine/src/goals/goal_items.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/core/clock.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/goals/goal_ledger.hpp"
#include "engine/src/goals/goal_text.hpp"
#include "engine/src/rt/redact.hpp"

namespace pellakin::goals {

std::string goal_item_key(std::string_view raw) {
  std::string_view text = text::trim(raw);
  const std::string lower = text::ascii_lower(text.substr(0, 8));
  if (!lower.starts_with("http://") && !lower.starts_with("https://")) return std::string(text);
  std::string_view address = text.substr(0, text.find('#'));
  const std::size_t sep = address.find("://");
  std::string_view scheme = address.substr(0, sep);
  std::string_view rest = address.substr(sep + 3);
  std::size_t host_end = rest.find('/');
  if (host_end == std::string_view::npos) host_end = rest.find('?');
  std::string_view host = rest.substr(0, host_end);
  std::string_view after = host_end == std::string_view::npos ? std::string_view() : rest.substr(host_end);
  const std::size_t q = after.find('?');
  std::string_view path = after.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view() : after.substr(q + 1);
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string key = text::ascii_lower(scheme) + "://" + text::ascii_lower(host) + std::string(path);
  if (!query.empty()) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (start <= query.size()) {
      std::size_t end = query.find('&', start);
      if (end == std::string_view::npos) end = query.size();
      if (end > start) pieces.push_back(query.substr(start, end - start));
      start = end + 1;
    }
    std::sort(pieces.begin(), pieces.end());
    key += '?';
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (i) key += '&';
      key += pieces[i];
    }
  }
  return key;
}

Status check_goal_item_room(sqlite::Database& db, int64_t goal_id, std::size_t n) {
  if (n > kItemsPerCall) return fail("At most 500 items per call");
  auto count = db.query_value<int64_t>("SELECT COUNT(*) FROM goal_items WHERE goal_id = ?1", goal_id);
  if (!count) return fail(count.error().message);
  if (count->value_or(0) + static_cast<int64_t>(n) > kItemsPerGoal) return fail("A goal holds at most 10000 items");
  return {};
}

sqlite::Result<ItemsAdded> insert_goal_items(sqlite::Database& db, int64_t goal_id,
                                             const std::vector<std::string>& texts, std::optional<int64_t> adder_reach) {
  const int64_t now = now_unix_ms();
  ItemsAdded out;
  for (const auto& raw : texts) {
    std::string_view trimmed = text::trim(raw);
    if (trimmed.empty()) continue;
    const std::string input = stored_goal_text(trimmed);
    auto st = db.cached(
        "INSERT OR IGNORE INTO goal_items (goal_id, key, input, status, updated_at, adder_reach) "
        "VALUES (?1, ?2, ?3, 'pending', ?4, ?5)");
    if (!st) return std::unexpected(st.error());
    if (auto b = (*st)->bind_all(goal_id, goal_item_key(input), input, now, adder_reach); !b)
      return std::unexpected(b.error());
    auto changed = (*st)->run();
    if (!changed) return std::unexpected(changed.error());
    (*changed > 0 ? out.added : out.duplicates) += 1;
  }
  auto total = db.query_value<int64_t>("SELECT COUNT(*) FROM goal_items WHERE goal_id = ?1", goal_id);
  if (!total) return std::unexpected(total.error());
  out.total = total->value_or(0);
  return out;
}

sqlite::Result<std::vector<RunAddedItem>> run_added_items(sqlite::Database& db, int64_t goal_id, int64_t task_id) {
  auto st = db.query(
      "SELECT id, input, adder_reach FROM goal_items WHERE goal_id = ?1 AND adder_reach IS NOT NULL "
      "AND (status = 'pending' OR (status = 'in_flight' AND lease_task = ?2)) ORDER BY id",
      goal_id, task_id);
  if (!st) return std::unexpected(st.error());
  std::vector<RunAddedItem> out;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    out.push_back({st->int64(0), st->text(1), st->int64(2)});
  }
  return out;
}

sqlite::Result<void> widen_run_added_items(sqlite::Database& db, int64_t goal_id, int64_t task_id, int64_t newest,
                                           int64_t gained) {
  auto done = db.execute(
      "UPDATE goal_items SET adder_reach = adder_reach | ?3 WHERE goal_id = ?1 AND id <= ?2 AND adder_reach IS NOT NULL "
      "AND (status = 'pending' OR (status = 'in_flight' AND lease_task = ?4))",
      goal_id, newest, gained, task_id);
  if (!done) return std::unexpected(done.error());
  return {};
}

sqlite::Result<std::optional<LeasedItem>> lease_next_goal_item(sqlite::Database& db, int64_t goal_id, int64_t task_id) {
  auto st = db.query(
      "UPDATE goal_items SET status = 'in_flight', lease_task = ?2, attempts = attempts + 1, updated_at = ?3 "
      "WHERE id = (SELECT id FROM goal_items WHERE goal_id = ?1 AND status = 'pending' ORDER BY id LIMIT 1) "
      "RETURNING id, input, attempts",
      goal_id, task_id, now_unix_ms());
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<LeasedItem>();
  return std::optional<LeasedItem>(LeasedItem{st->int64(0), st->text(1), st->int64(2)});
}

Result<int64_t> count_open_goal_items(core::Core& core, int64_t goal_id) {
  auto n = core.with_db([&](sqlite::Database& db) {
    return db.query_value<int64_t>(
        "SELECT COUNT(*) FROM goal_items WHERE goal_id = ?1 AND status IN ('pending', 'in_flight')", goal_id);
  });
  if (!n) return fail(n.error().message);
  return n->value_or(0);
}

Result<int64_t> complete_goal_item(core::Core& core, const Goal& goal, int64_t task_id, int64_t item_id,
                                   const Json& result) {
  if (!result.is_object()) return fail("result must be an object");
  const std::string text = rt::redact_secrets(json::write(result));
  if (text.size() > 16384) return fail("result is larger than 16KB");
  auto changed = core.with_db([&](sqlite::Database& db) {
    return db.execute(
        "UPDATE goal_items SET status = 'done', result_json = ?3, error = NULL, lease_task = NULL, updated_at = ?5 "
        "WHERE id = ?1 AND goal_id = ?2 AND lease_task = ?4 AND status = 'in_flight'",
        item_id, goal.id, text, task_id, now_unix_ms());
  });
  if (!changed) return fail(changed.error().message);
  if (*changed == 0) return failf("Item {} is not yours", item_id);
  add_goal_event(core, goal.id, task_id, "item", fmt::format("Item {} done", item_id));
  return count_open_goal_items(core, goal.id);
}

Result<bool> fail_goal_item(core::Core& core, const Goal& goal, int64_t task_id, int64_t item_id,
                            std::string_view error, bool retry, std::optional<int64_t> writer_reach) {
  const std::string reason = stored_goal_text(text::trim(error));
  auto attempts = core.with_db([&](sqlite::Database& db) {
    return db.query_value<int64_t>(
        "SELECT attempts FROM goal_items WHERE id = ?1 AND goal_id = ?3 AND lease_task = ?2 AND status = 'in_flight'",
        item_id, task_id, goal.id);
  });
  if (!attempts) return fail(attempts.error().message);
  if (!*attempts) return failf("Item {} is not yours", item_id);
  const bool again = retry && **attempts <= goal.item_max_retries;
  auto changed = core.with_db([&](sqlite::Database& db) {
    return db.execute(
        "UPDATE goal_items SET status = ?3, error = ?4, lease_task = NULL, updated_at = ?5 "
        "WHERE id = ?1 AND lease_task = ?2",
        item_id, task_id, std::string_view(again ? "pending" : "failed"), reason, now_unix_ms());
  });
  if (!changed) return fail(changed.error().message);
  add_goal_event(core, goal.id, task_id, "item",
                 again ? fmt::format("Item {} failed (will retry): {}", item_id, reason)
                       : fmt::format("Item {} failed: {}", item_id, reason),
                 writer_reach);
  return again;
}

}  // namespace pellakin::goals
