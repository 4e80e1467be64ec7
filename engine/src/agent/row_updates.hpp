#pragma once
// The row-returning updates of agent administration: each writes its columns of one `agents`
// row and reads the row back through AGENT_COLUMNS in the same statement. The caller holds the
// database lock; no row gives the no-rows error (is_no_rows).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite/sqlite.hpp"
#include "engine/src/agent_record/agent.hpp"

namespace pellakin::agent {

// `savers_json` to the record's compact text.
sqlite::Result<Agent> store_agent_savers(sqlite::Database& db, std::string_view agent_id, const AgentSavers& savers);
// `computer_json` to the record's compact text.
sqlite::Result<Agent> store_agent_computer(sqlite::Database& db, std::string_view agent_id, const AgentComputer& computer);
// `coding_json` to the record's compact text.
sqlite::Result<Agent> store_agent_coding(sqlite::Database& db, std::string_view agent_id, const AgentCoding& coding);
// The settings columns an update of the agent changes (name, model, access with full_access,
// persona, collab, session, title, description, flags, section, avatar seed, context counts,
// backup models, provider, effort, fast mode, usage-limit return, notify, plan-first).
sqlite::Result<Agent> write_agent_update(sqlite::Database& db, const Agent& agent);
sqlite::Result<Agent> store_agent_cache_ttl(sqlite::Database& db, std::string_view agent_id,
                                            const std::optional<std::string>& cache_ttl);
// `backup_models` only, so an answer that remembers a choice changes nothing else of the row.
sqlite::Result<Agent> store_agent_backup_models(sqlite::Database& db, std::string_view agent_id,
                                                const std::optional<BackupModels>& backups);
sqlite::Result<Agent> store_agent_extra_dirs(sqlite::Database& db, std::string_view agent_id,
                                             const std::vector<std::string>& dirs);

// "agent not found" for the no-rows error, else the database's message.
std::string agent_write_error(const sqlite::Error& error);

}  // namespace pellakin::agent
