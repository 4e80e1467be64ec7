#include "engine/src/agent/import_apply.hpp"

#include <algorithm>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/text/utf8.hpp"
#include "engine/src/agent/create_agent.hpp"
#include "engine/src/agent_record/field_checks.hpp"
#include "engine/src/agent/update_agent.hpp"
#include "engine/src/core/agents.hpp"
#include "engine/src/dispatch_args/args.hpp"
#include "engine/src/export/tarnwick_scan.hpp"
#include "engine/src/memory/memory_rows.hpp"
#include "engine/src/rt/redact.hpp"
#include "engine/src/dispatch_args/declared_args.hpp"

namespace pellakin::agent {

std::string free_agent_name(const std::string& name, const std::vector<std::string>& taken) {
  auto free = [&](const std::string& n) { return std::find(taken.begin(), taken.end(), n) == taken.end(); };
  std::string candidate = agent_name_with(name, "");
  if (free(candidate)) return candidate;
  candidate = agent_name_with(name, " (imported)");
  for (int n = 2; !free(candidate); ++n) candidate = agent_name_with(name, fmt::format(" (imported {})", n));
  return candidate;
}

Result<ImportCounts> import_agents(const core::CorePtr& core, const std::string& source,
                                   const std::optional<std::string>& path,
                                   const std::optional<std::vector<std::string>>& names) {
  auto scan = xfer::scan_tarnwick_db(*core, source, path);
  if (!scan) return std::unexpected(scan.error());
  ImportCounts counts;
  for (const auto& c : scan->candidates) {
    if (names && std::find(names->begin(), names->end(), c.name) == names->end()) continue;
    std::string instructions = rt::redact_secrets(c.instructions);
    auto agents = core::list_agents_locked(*core);
    if (!agents) return std::unexpected(agents.error());
    std::vector<std::string> taken;
    for (const auto& a : *agents) taken.push_back(a.name);

    NewAgent request;
    request.name = free_agent_name(c.name, taken);
    request.provider = c.provider;
    request.model = c.model;
    request.workspace = c.workspace;
    request.persona = instructions;
    auto created = create_agent_record(core, request);
    if (!created) return std::unexpected(created.error());

    AgentUpdate update;
    update.title = rt::redact_secrets(c.title);
    std::string_view first_line = instructions;
    if (auto nl = first_line.find('\n'); nl != std::string_view::npos) first_line = first_line.substr(0, nl);
    if (first_line.ends_with('\r')) first_line.remove_suffix(1);
    update.description = std::string(text::first_chars(text::trim(first_line), 200));
    if (c.avatar_seed) update.avatar_seed = c.avatar_seed;
    auto updated = apply_agent_update(core, created->id, update);
    if (!updated) return std::unexpected(updated.error());

    auto copied = core->with_db([&](sqlite::Database& db) -> Result<int64_t> {
      int64_t n = 0;
      for (const auto& m : c.memories) {
        std::string inclusion = m.inclusion == "essential" ? "essential" : "searchable";
        std::string origin = m.origin == "automatic" ? "automatic" : "manual";
        auto row = memory::insert_memory(db, created->id, rt::redact_secrets(text::trim(m.text)), inclusion, origin);
        if (!row) return fail(row.error().message);
        ++n;
      }
      return n;
    });
    if (!copied) return std::unexpected(copied.error());
    counts.memories += *copied;
    ++counts.agents;
  }
  return counts;
}

rt::Task<dispatch::CommandReply> import_apply_command(dispatch::CommandContext ctx, ImportApplyRequest r) {
  auto job = rt::run_blocking([core = ctx.core, source = std::move(r.source), path = std::move(r.path),
                               names = std::move(r.names)]() -> dispatch::CommandReply {
    auto counts = import_agents(core, source, path, names);
    if (!counts) return std::unexpected(counts.error());
    Json reply = Json::object();
    reply["agents"] = counts->agents;
    reply["memories"] = counts->memories;
    return json::write(reply);
  });
  co_return co_await std::move(job);
}

}  // namespace pellakin::agent
