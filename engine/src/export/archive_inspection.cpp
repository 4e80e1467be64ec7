#include "engine/src/export/archive_inspection.hpp"

#include <system_error>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/core/random.hpp"
#include "base/fs/files.hpp"
#include "base/record/record_fields.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/agent_record/coding.hpp"
#include "engine/src/db/open.hpp"
#include "engine/src/dispatch_args/args.hpp"
#include "engine/src/export/archive_checks.hpp"
#include "engine/src/export/remove_on_exit.hpp"
#include "engine/src/pipeline/command_masks.hpp"
#include "engine/src/dispatch_args/declared_args.hpp"

namespace pellakin::xfer {

namespace {

constexpr std::string_view inspect_not_export = "Archive is not a Pellakin export";
constexpr std::chrono::seconds inspect_tar_limit{60};

std::vector<std::string_view> listing_lines(std::string_view listing) {
  std::vector<std::string_view> lines;
  while (!listing.empty()) {
    auto nl = listing.find('\n');
    std::string_view line = listing.substr(0, nl);
    listing = nl == std::string_view::npos ? std::string_view() : listing.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
  }
  return lines;
}

bool names_database(std::string_view line) {
  while (line.starts_with("./")) line.remove_prefix(2);
  return line == db::DATABASE_FILE;
}

sqlite::Result<std::vector<std::string>> text_rows(sqlite::Database& db, std::string_view sql) {
  auto st = db.query(sql);
  if (!st) return std::unexpected(st.error());
  std::vector<std::string> out;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    out.push_back(st->text(0));
  }
}

sqlite::Result<int64_t> count_rows(sqlite::Database& db, std::string_view table) {
  auto n = db.query_value<int64_t>(fmt::format("SELECT COUNT(*) FROM {}", table));
  if (!n) return std::unexpected(n.error());
  return n->value_or(0);
}

sqlite::Result<void> read_summary(sqlite::Database& db, ArchiveSummary& s) {
  auto commands = text_rows(db, "SELECT label || ': ' || command FROM custom_providers WHERE command IS NOT NULL "
                                "ORDER BY label");
  if (!commands) return std::unexpected(commands.error());
  auto coding = coding_summary(db);
  if (!coding) return std::unexpected(coding.error());
  s.coding = *coding;
  auto agents = count_rows(db, "agents");
  if (!agents) return std::unexpected(agents.error());
  s.agents = *agents;
  auto full = text_rows(db, "SELECT name FROM agents WHERE access = 'full' ORDER BY name");
  if (!full) return std::unexpected(full.error());
  for (const auto& c : *commands) s.custom_provider_commands.push_back(pipeline::mask_command_arguments(c));
  for (const auto& n : *full) s.full_access_agents.push_back(pipeline::mask_command_arguments(n));
  for (auto [table, out] : {std::pair{"mcp_servers", &s.mcp_servers}, std::pair{"routines", &s.routines},
                            std::pair{"workflows", &s.workflows}, std::pair{"webhooks", &s.webhooks}}) {
    auto n = count_rows(db, table);
    if (!n) return std::unexpected(n.error());
    *out = *n;
  }
  return {};
}

}  // namespace

sqlite::Result<CodingSummary> coding_summary(sqlite::Database& db) {
  auto st = db.query("SELECT id, coding_json FROM agents");
  if (!st) return std::unexpected(st.error());
  CodingSummary sum;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return sum;
    auto text = st->opt_text(1);
    auto parsed = text ? agent::read_agent_coding(*text) : Result<agent::AgentCoding>(agent::default_agent_coding());
    const agent::AgentCoding coding = parsed ? std::move(*parsed) : agent::default_agent_coding();
    sum.enabled += coding.enabled ? 1 : 0;
    sum.scripts += static_cast<int64_t>(coding.scripts.size());
    sum.setup_scripts += coding.setup_script ? 1 : 0;
    sum.terminals += coding.terminal ? 1 : 0;
  }
}

Result<ArchiveSummary> inspect_archive_body(const std::filesystem::path& data_dir, std::string_view path) {
  auto listed = list_archive_entries(path);
  if (!listed) return std::unexpected(listed.error());
  const auto work = data_dir / ("inspect-tmp-" + uuid_v4());
  if (auto made = fs::create_dirs(work, 0700); !made) return std::unexpected(made.error());
  RemoveOnExit cleanup(work);

  ArchiveSummary s;
  s.bytes = static_cast<int64_t>(listed->size);
  bool has_database = false;
  for (auto line : listing_lines(listed->listing)) {
    if (!text::trim(line).empty() && !line.ends_with('/')) ++s.files;
    if (!has_database && names_database(line)) has_database = true;
  }
  if (!has_database) return fail(std::string(inspect_not_export));

  // Made with `tar -C folder .`, the member is "./pellakin.sqlite3".
  Result<std::string> extracted = fail("");
  for (std::string member : {std::string(db::DATABASE_FILE), "./" + std::string(db::DATABASE_FILE)}) {
    auto tar = tar_command();
    tar.arg("-xzf").arg(listed->path).arg("--no-same-owner").arg("-C").arg(work.string()).arg(member);
    extracted = run_tar(std::move(tar), inspect_tar_limit);
    if (extracted) break;
  }
  if (!extracted) return std::unexpected(extracted.error());
  uint64_t total = 0;
  if (auto ok = walk_folder_tree(work, total); !ok) return std::unexpected(ok.error());
  const auto database = work / std::string(db::DATABASE_FILE);
  std::error_code ec;
  if (std::filesystem::symlink_status(database, ec).type() != std::filesystem::file_type::regular) {
    return fail(std::string(inspect_not_export));
  }
  if (auto ok = archive_db_version(database); !ok) return std::unexpected(ok.error());
  if (auto ok = count_db_code_objects(database); !ok) return std::unexpected(ok.error());
  {
    auto stored = open_archive_db(database);
    if (!stored) return fail(std::string(inspect_not_export));
    auto version = stored->query_value<int64_t>("PRAGMA user_version");
    if (!version || !*version) return fail(std::string(inspect_not_export));
    s.schema_version = **version;
  }
  auto opened = db::open_database(database, db::OpenDatabaseOptions{.untrusted = true});
  if (!opened) {
    if (opened.error().message.find("newer") != std::string::npos) return fail("Archive is from a newer version");
    return fail(std::string(inspect_not_export));
  }
  if (auto ok = check_archive_values(*opened); !ok) return std::unexpected(ok.error());
  if (auto read = read_summary(*opened, s); !read) return fail(std::string(inspect_not_export));
  return s;
}

namespace {

constexpr record::Field<ArchiveSummary> archive_summary_fields[] = {
    {"bytes", &ArchiveSummary::bytes},
    {"files", &ArchiveSummary::files},
    {"schemaVersion", &ArchiveSummary::schema_version},
    {"agents", &ArchiveSummary::agents},
    {"fullAccessAgents", &ArchiveSummary::full_access_agents},
    {"customProviderCommands", &ArchiveSummary::custom_provider_commands},
    {"mcpServers", &ArchiveSummary::mcp_servers},
    {"routines", &ArchiveSummary::routines},
    {"workflows", &ArchiveSummary::workflows},
    {"webhooks", &ArchiveSummary::webhooks},
    {"codingAgents", [](const ArchiveSummary& s) { return Json(s.coding.enabled); }},
    {"codingScripts", [](const ArchiveSummary& s) { return Json(s.coding.scripts); }},
    {"setupScripts", [](const ArchiveSummary& s) { return Json(s.coding.setup_scripts); }},
    {"terminalAgents", [](const ArchiveSummary& s) { return Json(s.coding.terminals); }},
};

}  // namespace

std::string archive_summary_json(const ArchiveSummary& s) {
  std::string out;
  record::write_object<ArchiveSummary>(out, s, archive_summary_fields);
  return out;
}

rt::Task<dispatch::CommandReply> inspect_archive_command(dispatch::CommandContext ctx, dispatch::PathRequest r) {
  auto inspect_job =
      rt::run_blocking([data_dir = ctx.core->data_dir, path = std::move(r.path)]() -> dispatch::CommandReply {
        auto summary = inspect_archive_body(data_dir, path);
        if (!summary) return std::unexpected(summary.error());
        return archive_summary_json(*summary);
      });
  co_return co_await std::move(inspect_job);
}

}  // namespace pellakin::xfer
