#include "engine/src/automation/automation_settings.hpp"

#include <nlohmann/json.hpp>
#include <unordered_set>

#include "base/core/random.hpp"
#include "base/json/json.hpp"
#include "engine/src/agent_record/agent_rows.hpp"
#include "engine/src/db/settings.hpp"

namespace pellakin::automation {
namespace {

Result<std::optional<std::string>> read(sqlite::Database& db, std::string_view key) {
  auto v = db::read_setting(db, key);
  if (!v) return std::unexpected(db::sql_error_text(v.error()));
  return std::move(*v);
}

}  // namespace

Result<bool> automation_enabled_on(sqlite::Database& db) {
  auto v = read(db, "automationEnabled");
  if (!v) return std::unexpected(v.error());
  return *v == "true";
}

Result<std::optional<uint16_t>> read_automation_port_setting(sqlite::Database& db) {
  auto v = read(db, "automationPort");
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::optional<uint16_t>();
  std::string_view text = **v;
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::optional<uint16_t>();
  }
  unsigned long port = std::stoul(std::string(text));
  if (port > 65535) return std::optional<uint16_t>();
  return std::optional<uint16_t>(static_cast<uint16_t>(port));
}

Result<std::vector<std::string>> read_automation_agent_ids(sqlite::Database& db) {
  auto v = read(db, "automationAgents");
  if (!v) return std::unexpected(v.error());
  std::vector<std::string> ids;
  auto parsed = json::parse(v->value_or(""));
  if (!parsed || !parsed->is_array()) return ids;
  for (const auto& e : *parsed) {
    if (!e.is_string()) return std::vector<std::string>{};
  }
  if (parsed->empty()) return ids;
  // One read of the existing ids: every API request checks this list.
  auto st = db.cached("SELECT id FROM agents");
  if (!st) return std::unexpected(db::sql_error_text(st.error()));
  std::unordered_set<std::string> existing;
  while (true) {
    auto row = (*st)->step();
    if (!row) return std::unexpected(db::sql_error_text(row.error()));
    if (!*row) break;
    existing.insert((*st)->text(0));
  }
  for (const auto& e : *parsed) {
    if (existing.contains(e.get_ref<const std::string&>())) ids.push_back(e.get<std::string>());
  }
  return ids;
}

std::string random_token(std::size_t n_bytes) { return random_hex(n_bytes); }

Status ensure_automation_tokens(sqlite::Database& db, bool enabled, bool rotate) {
  for (std::string_view key : {"automationToken", "automationFeedToken"}) {
    bool make = rotate;
    if (!rotate && enabled) {
      auto v = read(db, key);
      if (!v) return std::unexpected(v.error());
      make = !v->has_value() || (*v)->empty();  // an empty token would refuse every request for ever
    }
    if (!make) continue;
    if (auto w = db::write_setting(db, key, random_token(32)); !w) return w;
  }
  return {};
}

Status update_automation_agents(sqlite::Database& db, const std::string& agent_id, bool enabled) {
  auto agent = agent::load_agent(db, agent_id);
  if (!agent || !*agent) return fail("agent not found");
  auto ids = read_automation_agent_ids(db);
  if (!ids) return std::unexpected(ids.error());
  Json list = Json::array();
  for (const auto& id : *ids) {
    if (id != agent_id) list.push_back(id);
  }
  if (enabled) list.push_back(agent_id);
  return db::write_setting(db, "automationAgents", json::write(list));
}

std::filesystem::path automation_files_dir(const std::filesystem::path& data_dir) { return data_dir / "automation"; }

}  // namespace pellakin::automation
