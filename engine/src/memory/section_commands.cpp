#include "engine/src/memory/section_commands.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/sqlite/column.hpp"
#include "engine/src/agent/record/agent_rows.hpp"
#include "engine/src/agent/record/field_checks.hpp"
#include "engine/src/core/agents.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/db/settings.hpp"
#include "engine/src/dispatch_args/args.hpp"
#include "engine/src/memory/sections.hpp"

namespace pellakin::memory {
namespace {

using dispatch::BlockingJob;
using dispatch::CommandReply;

std::string sql_text(const sqlite::Error& e) { return db::sql_error_text(e); }

// The row a RETURNING statement gave; `missing` when it gave none.
Result<Section> returned_section(sqlite::Result<sqlite::Statement> st, std::string_view missing) {
  if (!st) return fail(sql_text(st.error()));
  auto has = st->step();
  if (!has) return fail(sql_text(has.error()));
  if (!*has) return fail(std::string(missing));
  auto section = section_from_row(*st);
  if (!section) return fail(sql_text(section.error()));
  return std::move(*section);
}

// No row means the id names no section.
template <class... A>
Result<Section> update_section(core::Core& core, std::string_view set, const A&... args) {
  return core.with_db([&](sqlite::Database& db) {
    return returned_section(
        db.query(fmt::format("UPDATE sections SET {} WHERE id = ?1 RETURNING {}", set, SECTION_COLUMNS), args...),
        "Unknown section");
  });
}

Result<std::vector<int64_t>> read_section_ids(const Json& value) {
  if (!value.is_array()) return fail(json::invalid_type(value, "a sequence"));
  std::vector<int64_t> ids;
  ids.reserve(value.size());
  for (const auto& e : value) {
    auto id = dispatch::json_as_i64(e);
    if (!id) return std::unexpected(id.error());
    ids.push_back(*id);
  }
  return ids;
}

// The positions of `ids` become 0, 1, 2 ... in that order.
sqlite::Result<void> renumber(sqlite::Database& db, std::string_view table, const auto& ids) {
  auto st = db.prepare(fmt::format("UPDATE {} SET position = ?2 WHERE id = ?1", table));
  if (!st) return std::unexpected(st.error());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    st->reset();
    if (auto b = st->bind_all(ids[i], static_cast<int64_t>(i)); !b) return b;
    if (auto r = st->run(); !r) return std::unexpected(r.error());
  }
  return {};
}

}  // namespace

Result<BlockingJob> list_sections_command(const dispatch::CommandContext& ctx, const Json&) {
  return BlockingJob([core = ctx.core]() -> CommandReply {
    auto sections = core->with_db([](sqlite::Database& db) -> Result<std::vector<Section>> {
      auto list = load_sections(db);
      if (!list) return fail(sql_text(list.error()));
      return std::move(*list);
    });
    return sections_reply(std::move(sections));
  });
}

Result<BlockingJob> create_section_command(const dispatch::CommandContext& ctx, const Json& args) {
  auto name = dispatch::command_arg_string(args, "create_section", "name");
  if (!name) return std::unexpected(name.error());
  return BlockingJob([core = ctx.core, name = std::move(*name)]() -> CommandReply {
    auto checked = check_section_name(name);
    if (!checked) return std::unexpected(checked.error());
    auto created = core->with_db([&](sqlite::Database& db) {
      // The position is taken inside the insert, so two creations never share one.
      return returned_section(db.query(fmt::format("INSERT INTO sections (name, position) VALUES (?1, (SELECT "
                                                   "COALESCE(MAX(position) + 1, 0) FROM sections)) RETURNING {}",
                                                   SECTION_COLUMNS),
                                       *checked),
                              sql_text(agent::no_rows_error()));
    });
    return section_reply(std::move(created));
  });
}

Result<BlockingJob> rename_section_command(const dispatch::CommandContext& ctx, const Json& args) {
  auto id = dispatch::command_arg_i64(args, "rename_section", "id");
  if (!id) return std::unexpected(id.error());
  auto name = dispatch::command_arg_string(args, "rename_section", "name");
  if (!name) return std::unexpected(name.error());
  return BlockingJob([core = ctx.core, id = *id, name = std::move(*name)]() -> CommandReply {
    auto checked = check_section_name(name);
    if (!checked) return std::unexpected(checked.error());
    return section_reply(update_section(*core, "name = ?2", id, *checked));
  });
}

Result<BlockingJob> set_section_collapsed_command(const dispatch::CommandContext& ctx, const Json& args) {
  auto id = dispatch::command_arg_i64(args, "set_section_collapsed", "id");
  if (!id) return std::unexpected(id.error());
  auto collapsed = dispatch::command_arg_bool(args, "set_section_collapsed", "collapsed");
  if (!collapsed) return std::unexpected(collapsed.error());
  return BlockingJob([core = ctx.core, id = *id, collapsed = *collapsed]() -> CommandReply {
    return section_reply(update_section(*core, "collapsed = ?2", id, collapsed));
  });
}

Result<BlockingJob> delete_section_command(const dispatch::CommandContext& ctx, const Json& args) {
  auto id = dispatch::command_arg_i64(args, "delete_section", "id");
  if (!id) return std::unexpected(id.error());
  return BlockingJob([core = ctx.core, id = *id]() -> CommandReply {
    auto freed = core->with_db([&](sqlite::Database& db) -> Result<std::vector<agent::Agent>> {
      auto exists = agent::section_exists(db, id);
      if (!exists) return fail(sql_text(exists.error()));
      if (!*exists) return fail("Unknown section");
      auto tx = sqlite::Transaction::immediate(db);
      if (!tx) return fail(sql_text(tx.error()));
      // Direct children move up to the deleted section's own parent; deeper ones keep theirs.
      auto moved = db.execute(
          "UPDATE sections SET parent_id = (SELECT parent_id FROM sections WHERE id = ?1) WHERE parent_id = ?1", id);
      if (!moved) return fail(sql_text(moved.error()));
      auto st = db.query(
          fmt::format("UPDATE agents SET section_id = NULL WHERE section_id = ?1 RETURNING {}", agent::AGENT_COLUMNS), id);
      if (!st) return fail(sql_text(st.error()));
      auto agents = agent::collect_agents(*st);
      if (!agents) return fail(sql_text(agents.error()));
      if (auto gone = db.execute("DELETE FROM sections WHERE id = ?1", id); !gone) return fail(sql_text(gone.error()));
      if (auto done = tx->commit(); !done) return fail(sql_text(done.error()));
      return std::move(*agents);
    });
    if (!freed) return std::unexpected(freed.error());
    for (const auto& a : *freed) core::emit_agent_event(*core, a);
    return dispatch::unit_json();
  });
}

Result<BlockingJob> reorder_sections_command(const dispatch::CommandContext& ctx, const Json& args) {
  auto ids = dispatch::command_arg_record<std::vector<int64_t>>(args, "reorder_sections", "ids", read_section_ids);
  if (!ids) return std::unexpected(ids.error());
  return BlockingJob([core = ctx.core, ids = std::move(*ids)]() -> CommandReply {
    auto sections = core->with_db([&](sqlite::Database& db) -> Result<std::vector<Section>> {
      auto tx = sqlite::Transaction::immediate(db);
      if (!tx) return fail(sql_text(tx.error()));
      auto current = load_sections(db);
      if (!current) return fail(sql_text(current.error()));
      std::vector<int64_t> existing;
      for (const auto& s : *current) existing.push_back(s.id);
      if (auto r = renumber(db, "sections", merge_order(ids, existing)); !r) return fail(sql_text(r.error()));
      auto after = load_sections(db);
      if (!after) return fail(sql_text(after.error()));
      if (auto done = tx->commit(); !done) return fail(sql_text(done.error()));
      return std::move(*after);
    });
    return sections_reply(std::move(sections));
  });
}

Result<BlockingJob> reorder_agents_command(const dispatch::CommandContext& ctx, const Json& args) {
  auto ids = dispatch::parse_id_list_arg(args, "reorder_agents", "ids");
  if (!ids) return std::unexpected(ids.error());
  return BlockingJob([core = ctx.core, ids = std::move(*ids)]() -> CommandReply {
    struct Reordered {
      std::vector<agent::Agent> before, after;
    };
    auto done = core->with_db([&](sqlite::Database& db) -> Result<Reordered> {
      Reordered out;
      auto before = agent::list_agent_rows(db);
      if (!before) return fail(sql_text(before.error()));
      out.before = std::move(*before);
      auto tx = sqlite::Transaction::immediate(db);
      if (!tx) return fail(sql_text(tx.error()));
      auto existing = sqlite::query_column<std::string>(db, "SELECT id FROM agents ORDER BY position, created_at, rowid");
      if (!existing) return fail(sql_text(existing.error()));
      if (auto r = renumber(db, "agents", merge_order(ids, *existing)); !r) return fail(sql_text(r.error()));
      auto st = db.prepare(fmt::format("SELECT {} FROM agents ORDER BY position", agent::AGENT_COLUMNS));
      if (!st) return fail(sql_text(st.error()));
      auto after = agent::collect_agents(*st);
      if (!after) return fail(sql_text(after.error()));
      if (auto c = tx->commit(); !c) return fail(sql_text(c.error()));
      out.after = std::move(*after);
      return out;
    });
    if (!done) return std::unexpected(done.error());
    for (const auto& a : done->after) {
      auto old = std::find_if(done->before.begin(), done->before.end(), [&](const agent::Agent& b) { return b.id == a.id; });
      if (old == done->before.end() || old->position != a.position) core::emit_agent_event(*core, a);
    }
    return agents_reply(std::move(done->after));
  });
}

}  // namespace pellakin::memory
