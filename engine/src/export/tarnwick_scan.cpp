#include "engine/src/export/tarnwick_scan.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/core/random.hpp"
#include "base/json/json.hpp"
#include "base/text/quoted_value.hpp"
#include "base/text/terminal_text.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/agent_record/folder_rules.hpp"
#include "engine/src/core/engine_temp.hpp"
#include "engine/src/core/load_settings.hpp"
#include "engine/src/export/remove_on_exit.hpp"
#include "engine/src/rt/redact.hpp"
#include "engine/src/run/provider_lookup.hpp"

namespace pellakin::xfer {
namespace {

constexpr std::string_view kNothing = "Nothing to import at that path";
constexpr std::size_t kMemoryMaxChars = 2000;

// A member that is a string not blank after trimming, trimmed; anything else is missing.
std::optional<std::string> trimmed_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(std::string(key));
  if (it == object.end() || !it->is_string()) return std::nullopt;
  std::string_view trimmed = text::trim(it->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Absolute, an existing folder, and not inside Tarnwick's own folders (compared as written and
// with links resolved).
bool keeps_workspace(const std::string& workspace, const std::vector<std::filesystem::path>& old_folders) {
  if (!workspace.starts_with('/')) return false;
  std::error_code ec;
  if (!std::filesystem::is_directory(workspace, ec)) return false;
  for (const auto& folder : old_folders) {
    if (agent::is_inside_folder(workspace, folder)) return false;
    if (agent::is_inside_folder(agent::canonical_or_written(workspace), agent::canonical_or_written(folder))) {
      return false;
    }
  }
  return true;
}

Result<std::filesystem::path> private_copy(const std::filesystem::path& database, xfer::RemoveOnExit& staging) {
  // Among the engine's own files: the engine reads the copy, which a run must not replace.
  auto folder = core::engine_temp_folder() / ("pk-import-" + uuid_v4());
  std::error_code ec;
  // Made 0700 in the one call, so no other user ever sees the copy.
  if (::mkdir(folder.c_str(), 0700) != 0) return fail(std::string(kNothing));
  staging.path = folder;
  auto copy = folder / "tarnwick.db";
  std::filesystem::copy_file(database, copy, ec);
  if (ec) return fail(std::string(kNothing));
  auto wal = std::filesystem::path(database.string() + "-wal");
  if (std::filesystem::exists(wal, ec)) {
    std::filesystem::copy_file(wal, folder / "tarnwick.db-wal", ec);
    if (ec) return fail(std::string(kNothing));
  }
  return copy;
}

Result<std::vector<ImportedMemory>> read_memories(sqlite::Database& db, const std::string& agent_id) {
  auto st = db.query(
      "SELECT m.text, COALESCE(s.inclusion, 'searchable') AS inclusion, m.origin "
      "FROM projection_agent_memories m LEFT JOIN agent_memory_selections s ON s.memory_id = m.memory_id "
      "WHERE m.agent_id = ?1 "
      "ORDER BY (COALESCE(s.inclusion, 'searchable') = 'essential') DESC, m.updated_at DESC, m.memory_id ASC",
      agent_id);
  if (!st) return fail(std::string(kNothing));
  std::vector<ImportedMemory> out;
  while (true) {
    auto row = st->step();
    if (!row) return fail(std::string(kNothing));
    if (!*row) break;
    for (int col = 0; col < 3; ++col) {
      if (sqlite3_column_type(st->raw(), col) != SQLITE_TEXT) return fail(std::string(kNothing));
    }
    out.push_back({st->text(0), st->text(1), st->text(2)});
  }
  return out;
}

}  // namespace

Result<ImportScan> scan_tarnwick_db(core::Core& core, const std::string& source, const std::optional<std::string>& path) {
  if (source == "brindle-kit" || source == "velmoor") return fail(std::string(kNothing));
  if (source != "tarnwick") return fail("Unknown import source");

  const std::filesystem::path home = core.keep_awake.home;
  std::filesystem::path location;
  if (path && !text::trim(*path).empty()) {
    location = std::string(text::trim(*path));
  } else {
    location = home / "Library/Application Support/Tarnwick";
  }
  std::error_code ec;
  auto database = std::filesystem::is_directory(location, ec) ? location / "tarnwick.db" : location;
  if (!std::filesystem::exists(database, ec)) return fail(std::string(kNothing));

  xfer::RemoveOnExit staging;
  auto copy = private_copy(database, staging);
  if (!copy) return std::unexpected(copy.error());
  auto opened = sqlite::Database::open(*copy, sqlite::OpenMode::read_write);
  if (!opened) return fail(std::string(kNothing));
  sqlite::Database& db = *opened;
  sqlite3_db_config(db.raw(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db.raw(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);

  std::vector<std::pair<std::string, Json>> rows;
  {
    auto st = db.prepare("SELECT agent_id, agent_json FROM projection_agents ORDER BY sort_order, agent_id");
    if (!st) return fail(std::string(kNothing));
    bool any = false;
    while (true) {
      auto row = st->step();
      if (!row) return fail(std::string(kNothing));
      if (!*row) break;
      any = true;
      if (sqlite3_column_type(st->raw(), 0) != SQLITE_TEXT || sqlite3_column_type(st->raw(), 1) != SQLITE_TEXT) {
        return fail(std::string(kNothing));
      }
      auto value = json::parse(st->text(1));
      if (value) rows.emplace_back(st->text(0), std::move(*value));
    }
    if (!any) return fail(std::string(kNothing));
  }

  std::vector<std::filesystem::path> old_folders = {home / "Tarnwick"};
  if (const char* env_home = std::getenv("HOME")) old_folders.push_back(std::filesystem::path(env_home) / "Tarnwick");

  auto settings = core::load_settings(core);
  if (!settings) return std::unexpected(settings.error());
  const auto limit = static_cast<std::size_t>(std::max<int64_t>(settings->memory_limit, 0));

  ImportScan scan;
  for (const auto& [agent_id, value] : rows) {
    auto raw_name = trimmed_member(value, "name");
    // A name of control characters alone comes in as a blank one, which no agent can take.
    if (!raw_name || text::trim(text::controls_as_spaces(*raw_name)).empty()) {
      scan.warnings.push_back("Skipped an agent without a name");
      continue;
    }
    ImportCandidate c;
    c.name = rt::redact_secrets(*raw_name);
    c.provider = trimmed_member(value, "provider").value_or("claude");
    if (!run::get_provider_spec(core, c.provider)) {
      scan.warnings.push_back(fmt::format("{}: provider {} is not available, skipped", c.name, c.provider));
      continue;
    }
    c.model = trimmed_member(value, "model");
    if (c.model && c.provider == "claude") {
      std::string_view m = *c.model;
      while (m.starts_with("anthropic/")) m.remove_prefix(10);
      c.model = std::string(m);
    }
    if (c.model) {
      auto why = core.with_db([&](sqlite::Database& own) { return run::model_not_offered(own, c.provider, *c.model); });
      if (why) {
        scan.warnings.push_back(
            fmt::format("{}: model {} is not available, left out", c.name, text::quoted_value(*c.model)));
        c.model.reset();
      }
    }
    if (auto workspace = trimmed_member(value, "workspacePath")) {
      if (keeps_workspace(*workspace, old_folders)) {
        c.workspace = *workspace;
      } else {
        scan.warnings.push_back(fmt::format("{}: gets a new workspace", c.name));
      }
    }
    auto memories = read_memories(db, agent_id);
    if (!memories) return std::unexpected(memories.error());
    for (auto& m : *memories) {
      std::string_view trimmed = text::trim(m.text);
      if (trimmed.empty() || text::char_count(trimmed) > kMemoryMaxChars) continue;
      c.memories.push_back(std::move(m));
    }
    if (c.memories.size() > limit) {
      scan.warnings.push_back(
          fmt::format("{}: only the first {} of {} memories fit", c.name, limit, c.memories.size()));
      c.memories.resize(limit);
    }
    c.title = trimmed_member(value, "title").value_or("");
    c.instructions = trimmed_member(value, "instructions").value_or(trimmed_member(value, "description").value_or(""));
    c.avatar_seed = trimmed_member(value, "avatarSeed");
    scan.candidates.push_back(std::move(c));
  }
  return scan;
}

}  // namespace pellakin::xfer
