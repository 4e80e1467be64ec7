#include "engine/src/memory/section_commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/sqlite/column.hpp"
#include "base/sqlite/row_values.hpp"
#include "engine/src/agent_record/agent_rows.hpp"
#include "engine/src/agent_record/field_checks.hpp"
#include "engine/src/core/agents.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/db/settings.hpp"
#include "engine/src/dispatch_args/args.hpp"
#include "engine/src/memory/sections.hpp"
#include "engine/src/dispatch_args/declared_args.hpp"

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

// Sections may nest at most this many levels deep.
constexpr int64_t kSectionLevels = 3;

using SectionParents = std::map<int64_t, std::optional<int64_t>>;

// The level of `from` when the moved section is not on its path up, else none. Walking past more
// sections than exist means the stored parents loop.
std::optional<int64_t> parent_level_outside(const SectionParents& parents, int64_t from, int64_t moved) {
  const int64_t limit = static_cast<int64_t>(parents.size()) + 1;
  int64_t count = 0;
  std::optional<int64_t> current = from;
  while (current) {
    if (*current == moved) return std::nullopt;
    if (++count > limit) return std::nullopt;
    auto it = parents.find(*current);
    if (it == parents.end()) return std::nullopt;
    current = it->second;
  }
  return count;
}

// Levels of the subtree under `id` (1 without children); a subtree deeper than the section count
// (a loop) counts as too high.
int64_t subtree_height(const SectionParents& parents, int64_t id, int64_t level) {
  const int64_t limit = static_cast<int64_t>(parents.size()) + 1;
  if (level > limit) return limit + kSectionLevels;
  int64_t tallest = 0;
  for (const auto& [child, parent] : parents)
    if (parent == id) tallest = std::max(tallest, subtree_height(parents, child, level + 1));
  return 1 + tallest;
}

}  // namespace

Result<BlockingJob> list_sections_command(const dispatch::CommandContext& ctx, const dispatch::Args&) {
  return BlockingJob([core = ctx.core]() -> CommandReply {
    auto sections = core->with_db([](sqlite::Database& db) -> Result<std::vector<Section>> {
      auto list = load_sections(db);
      if (!list) return fail(sql_text(list.error()));
      return std::move(*list);
    });
    return sections_reply(std::move(sections));
  });
}

Result<BlockingJob> create_section_command(const dispatch::CommandContext& ctx, dispatch::NameRequest r) {
  return BlockingJob([core = ctx.core, name = std::move(r.name)]() -> CommandReply {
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

Result<BlockingJob> rename_section_command(const dispatch::CommandContext& ctx, RenameSectionRequest r) {
  return BlockingJob([core = ctx.core, id = r.id, name = std::move(r.name)]() -> CommandReply {
    auto checked = check_section_name(name);
    if (!checked) return std::unexpected(checked.error());
    return section_reply(update_section(*core, "name = ?2", id, *checked));
  });
}

Result<BlockingJob> set_section_collapsed_command(const dispatch::CommandContext& ctx, dispatch::IdFlagRequest r) {
  return BlockingJob([core = ctx.core, id = r.id, collapsed = r.on]() -> CommandReply {
    return section_reply(update_section(*core, "collapsed = ?2", id, collapsed));
  });
}

Result<BlockingJob> delete_section_command(const dispatch::CommandContext& ctx, dispatch::IdRequest r) {
  return BlockingJob([core = ctx.core, id = r.id]() -> CommandReply {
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

Result<BlockingJob> set_section_parent_command(const dispatch::CommandContext& ctx, SetSectionParentRequest r) {
  return BlockingJob([core = ctx.core, id = r.id, parent = r.parent_id]() -> CommandReply {
    auto sections = core->with_db([&](sqlite::Database& db) -> Result<std::vector<Section>> {
      auto exists = agent::section_exists(db, id);
      if (!exists) return fail(sql_text(exists.error()));
      if (!*exists) return fail("Unknown section");
      if (parent) {
        auto st = db.query("SELECT id, parent_id FROM sections");
        if (!st) return fail(sql_text(st.error()));
        SectionParents parents;
        for (;;) {
          auto row = st->step();
          if (!row) return fail(sql_text(row.error()));
          if (!*row) break;
          auto section = sqlite::row::integer(*st, 0);
          if (!section) return fail(sql_text(section.error()));
          auto up = sqlite::row::opt_integer(*st, 1);
          if (!up) return fail(sql_text(up.error()));
          parents[*section] = *up;
        }
        auto level = parent_level_outside(parents, *parent, id);
        if (!level || *level + subtree_height(parents, id, 1) > kSectionLevels) return fail("Invalid section parent");
      }
      if (auto r = db.execute("UPDATE sections SET parent_id = ?2 WHERE id = ?1", id, parent); !r)
        return fail(sql_text(r.error()));
      auto after = load_sections(db);
      if (!after) return fail(sql_text(after.error()));
      return std::move(*after);
    });
    return sections_reply(std::move(sections));
  });
}

Result<BlockingJob> reorder_sections_command(const dispatch::CommandContext& ctx, ReorderSectionsRequest r) {
  return BlockingJob([core = ctx.core, ids = std::move(r.ids)]() -> CommandReply {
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

Result<BlockingJob> reorder_agents_command(const dispatch::CommandContext& ctx, ReorderAgentsRequest r) {
  return BlockingJob([core = ctx.core, ids = std::move(r.ids)]() -> CommandReply {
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
