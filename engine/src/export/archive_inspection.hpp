#pragma once
// What an export archive holds, shown before it is imported: the archive is checked and listed,
// only its database is unpacked into a private folder, upgraded there the way the engine opens
// its own, counted, and the folder removed again. The engine's own data is never touched.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/sqlite/sqlite.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/dispatch_args/command.hpp"
#include "engine/src/dispatch_args/shared_requests.hpp"

namespace pellakin::xfer {

// Over every agent's coding settings (the defaults where they do not parse).
struct CodingSummary {
  int64_t enabled = 0, scripts = 0, setup_scripts = 0, terminals = 0;
};
sqlite::Result<CodingSummary> coding_summary(sqlite::Database& db);

struct ArchiveSummary {
  int64_t bytes = 0, files = 0, schema_version = 0, agents = 0;
  std::vector<std::string> full_access_agents, custom_provider_commands;  // masked
  int64_t mcp_servers = 0, routines = 0, workflows = 0, webhooks = 0;
  CodingSummary coding;
};

// The temporary folder is `data_dir`/inspect-tmp-<uuid>, gone again whatever the outcome.
Result<ArchiveSummary> inspect_archive_body(const std::filesystem::path& data_dir, std::string_view path);
std::string archive_summary_json(const ArchiveSummary& summary);

rt::Task<dispatch::CommandReply> inspect_archive_command(dispatch::CommandContext ctx, dispatch::PathRequest r);

}  // namespace pellakin::xfer
