#include "engine/src/agent/touched_list.hpp"

#include <algorithm>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace pellakin::agent {
namespace {

void sort_unique(std::vector<std::string>& list) {
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

}  // namespace

std::vector<std::string> changed_setting_keys(std::string_view prefix, const Json& before, const Json& after) {
  static const Json empty = Json::object();
  const Json& a = before.is_object() ? before : empty;
  const Json& b = after.is_object() ? after : empty;
  std::vector<std::string> out;
  auto differs = [](const Json& x, const Json& y, const std::string& key) {
    auto ix = x.find(key);
    auto iy = y.find(key);
    if (ix == x.end() || iy == y.end()) return true;
    return *ix != *iy;
  };
  for (auto it = a.begin(); it != a.end(); ++it) {
    if (differs(a, b, it.key())) out.push_back(fmt::format("{}.{}", prefix, it.key()));
  }
  for (auto it = b.begin(); it != b.end(); ++it) {
    if (differs(a, b, it.key())) out.push_back(fmt::format("{}.{}", prefix, it.key()));
  }
  sort_unique(out);
  return out;
}

sqlite::Result<std::vector<std::string>> read_touched(sqlite::Database& db, std::string_view agent_id) {
  auto st = db.query("SELECT touched FROM agents WHERE id = ?1", agent_id);
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::vector<std::string>();
  auto text = st->opt_text(0);
  if (!text) return std::vector<std::string>();
  auto value = json::parse(*text);
  std::vector<std::string> out;
  if (!value || !value->is_array()) return out;
  for (const auto& item : *value) {
    if (!item.is_string()) return std::vector<std::string>();
    out.push_back(item.get<std::string>());
  }
  return out;
}

sqlite::Result<void> mark_touched(sqlite::Database& db, std::string_view agent_id, const std::vector<std::string>& keys) {
  if (keys.empty()) return {};
  auto list = read_touched(db, agent_id);
  if (!list) return std::unexpected(list.error());
  list->insert(list->end(), keys.begin(), keys.end());
  sort_unique(*list);
  Json value = *list;
  auto r = db.execute("UPDATE agents SET touched = ?2 WHERE id = ?1", agent_id, json::write(value));
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace pellakin::agent
