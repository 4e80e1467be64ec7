#include "engine/src/agent/folder_settings.hpp"

#include <fmt/format.h>

#include "base/text/quoted_value.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/agent_record/folder_rules.hpp"
#include "engine/src/agent_record/agent_json.hpp"
#include "engine/src/agent_record/agent_rows.hpp"
#include "engine/src/agent_record/field_checks.hpp"
#include "engine/src/agent_record/git_record.hpp"
#include "engine/src/agent/row_updates.hpp"
#include "engine/src/core/agents.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/dispatch_args/args.hpp"
#include "engine/src/dispatch_args/declared_args.hpp"

namespace pellakin::agent {

Result<Agent> set_agent_cache_ttl(core::Core& core, const std::string& id, const std::optional<std::string>& cache_ttl) {
  std::optional<std::string> value;
  if (cache_ttl) {
    std::string word = text::ascii_lower(text::trim(*cache_ttl));
    if (word != "auto" && word != "1h" && word != "5m" && word != "inherit") {
      return failf("Unknown cache TTL: {}", text::quoted_value(word));
    }
    value = std::move(word);
  }
  auto stored = core.with_db([&](sqlite::Database& db) { return store_agent_cache_ttl(db, id, value); });
  if (!stored) return fail(agent_write_error(stored.error()));
  core::emit_agent_event(core, *stored);
  return std::move(*stored);
}

Result<Agent> set_agent_dirs(core::Core& core, const std::string& id, const std::vector<std::string>& dirs) {
  auto stored = core.with_db([&](sqlite::Database& db) -> Result<Agent> {
    auto loaded = load_agent(db, id);
    if (!loaded) return fail(loaded.error().message);
    if (!*loaded) return fail("agent not found");
    if (dirs.size() > 32) return fail("Too many folders");
    const auto data = canonical_or_written(core.data_dir);
    std::vector<std::filesystem::path> taken = {canonical_or_written((*loaded)->workspace)};
    std::vector<std::string> result;
    for (const auto& entry : dirs) {
      std::string folder = clean_optional_text(entry).value_or("");
      std::string stripped = folder;
      while (stripped.ends_with('/')) stripped.pop_back();
      if (!stripped.empty()) folder = std::move(stripped);
      if (folder.empty() || !folder.starts_with('/')) return fail("Folder must be an absolute path");
      std::error_code ec;
      auto canonical = canonical_or_written(folder);
      // A socket may be named by itself (one in the system's /tmp too): its runs only reach it.
      if (!is_socket_file(canonical) && !std::filesystem::is_directory(folder, ec)) return fail("Folder not found");
      if (is_inside_folder(canonical, data) || is_inside_folder(data, canonical)) {
        return fail("Folder holds Pellakin's data");
      }
      if (is_system_folder(canonical)) return fail("Folder must not be a system folder");
      for (const auto& t : taken) {
        if (t == canonical) return fail("Folder is already added");
      }
      taken.push_back(canonical);
      // The canonical form, so a link changed later cannot point the agent somewhere else.
      result.push_back(canonical.string());
    }
    auto row = store_agent_extra_dirs(db, id, result);
    if (!row) return fail(agent_write_error(row.error()));
    // A folder added now is chosen now; one already listed keeps what was recorded when it was.
    if (auto recorded = record_agent_git(db, id); !recorded) return fail(recorded.error().message);
    return std::move(*row);
  });
  if (!stored) return stored;
  core::emit_agent_event(core, *stored);
  return stored;
}

Result<dispatch::BlockingJob> set_agent_cache_ttl_command(const dispatch::CommandContext& ctx,
                                                          SetAgentCacheTtlRequest r) {
  core::CorePtr core = ctx.core;
  return dispatch::BlockingJob([core, id = std::move(r.id), ttl = std::move(r.cache_ttl)]() -> dispatch::CommandReply {
    return reply_agent(set_agent_cache_ttl(*core, id, ttl));
  });
}

Result<dispatch::BlockingJob> set_agent_dirs_command(const dispatch::CommandContext& ctx, dispatch::AgentNamesRequest r) {
  core::CorePtr core = ctx.core;
  return dispatch::BlockingJob(
      [core, id = std::move(r.agent_id), dirs = std::move(r.names)]() -> dispatch::CommandReply {
        return reply_agent(set_agent_dirs(*core, id, dirs));
      });
}

}  // namespace pellakin::agent
