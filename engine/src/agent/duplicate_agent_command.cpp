#include "engine/src/agent/duplicate_agent_command.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/sqlite/column.hpp"
#include "engine/src/agent/create_agent.hpp"
#include "engine/src/agent_record/field_checks.hpp"
#include "engine/src/agent_record/agent_json.hpp"
#include "engine/src/agent_record/agent_rows.hpp"
#include "engine/src/core/agents.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/db/settings.hpp"
#include "engine/src/dispatch_args/args.hpp"
#include "engine/src/vault/vault_names.hpp"
#include "engine/src/dispatch_args/declared_args.hpp"

namespace pellakin::agent {
namespace {

// The settings a copy takes over from its source's row once it exists.
constexpr std::string_view kCopiedAgentColumns =
    "title, description, section_id, avatar_seed, backup_models, skills, github, browser_profile, extra_dirs, notify, "
    "coding_json, plan_first, savers_json, computer_json, cache_ttl, git_record, persona_writer_reach";

NewAgent copy_request(const core::Core& core, const Agent& source) {
  NewAgent request;
  request.name = agent_name_with(source.name, " copy");
  request.provider = source.provider;
  request.model = source.model;
  request.access = source.access;
  request.persona = source.persona;
  request.effort = source.effort;
  request.collab = source.collab;
  request.fast_mode = source.fast_mode;
  // A source in its own default folder gives the copy a default folder of its own.
  const auto own_default = core.data_dir / "workspaces" / source.id;
  if (std::filesystem::path(source.workspace).lexically_normal() != own_default.lexically_normal())
    request.workspace = source.workspace;
  return request;
}

// Settings, grants and memories copied in one transaction; the copy as it is then.
Result<Agent> copy_agent_rows(sqlite::Database& db, const std::string& copy_id, const std::string& source_id,
                                     bool memories) {
  auto sql_fail = [](const sqlite::Error& e) { return fail(db::sql_error_text(e)); };
  auto tx = sqlite::Transaction::immediate(db);
  if (!tx) return sql_fail(tx.error());
  if (auto r = db.execute(fmt::format("UPDATE agents SET ({0}) = (SELECT {0} FROM agents WHERE id = ?2) WHERE id = ?1",
                                      kCopiedAgentColumns),
                          copy_id, source_id);
      !r)
    return sql_fail(r.error());
  if (auto r = db.execute("DELETE FROM agent_mcp WHERE agent_id = ?1", copy_id); !r) return sql_fail(r.error());
  if (auto r = db.execute("INSERT INTO agent_mcp (agent_id, server_id) SELECT ?1, server_id FROM agent_mcp WHERE agent_id = ?2",
                          copy_id, source_id);
      !r)
    return sql_fail(r.error());
  auto names = sqlite::query_column<std::string>(db, "SELECT name FROM agent_vault WHERE agent_id = ?1", source_id);
  if (!names) return sql_fail(names.error());
  for (const auto& name : *names) {
    // Names scoped to the source (secrets handed over for it) stay its own.
    if (vault::is_scoped_vault_name(name)) continue;
    if (auto r = db.execute("INSERT OR IGNORE INTO agent_vault (agent_id, name) VALUES (?1, ?2)", copy_id, name); !r)
      return sql_fail(r.error());
  }
  if (memories) {
    if (auto r = db.execute("INSERT INTO memories (agent_id, text, inclusion, origin, created_at, updated_at, "
                            "writer_reach) SELECT ?1, text, inclusion, origin, created_at, updated_at, writer_reach "
                            "FROM memories "
                            "WHERE agent_id = ?2 ORDER BY id",
                            copy_id, source_id);
        !r)
      return sql_fail(r.error());
  }
  auto copy = load_agent(db, copy_id);
  if (!copy) return sql_fail(copy.error());
  if (!*copy) return fail("agent not found");
  if (auto c = tx->commit(); !c) return sql_fail(c.error());
  return std::move(**copy);
}

}  // namespace

Result<Agent> duplicate_agent(const core::CorePtr& core, const std::string& source_id, bool memories) {
  auto source = core::get_agent(*core, source_id);
  if (!source) return fail("agent not found");
  auto created = create_agent_record(core, copy_request(*core, *source));
  if (!created) return created;
  auto copy = core->with_db(
      [&](sqlite::Database& db) { return copy_agent_rows(db, created->id, source_id, memories); });
  if (!copy) {
    // The copy exists with its creation values: shown, so a retry does not leave a hidden twin.
    if (auto now = core::get_agent(*core, created->id)) core::emit_agent_event(*core, *now);
    return copy;
  }
  core::emit_agent_event(*core, *copy);
  return copy;
}

Result<dispatch::BlockingJob> duplicate_agent_command(const dispatch::CommandContext& ctx, DuplicateAgentRequest r) {
  return dispatch::BlockingJob(
      [core = ctx.core, id = std::move(r.id), memories = r.memories]() -> dispatch::CommandReply {
        return reply_agent(duplicate_agent(core, id, memories));
      });
}

}  // namespace pellakin::agent
