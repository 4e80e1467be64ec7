#pragma once
// The sidebar's sections (named, foldable, nestable groups of agents) and the one merge rule of
// both reorders. The row readers take a connection whose lock the caller holds.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "base/sqlite/sqlite.hpp"
#include "engine/src/agent_record/agent.hpp"

namespace pellakin::memory {

struct Section {
  int64_t id = 0;
  std::string name;
  int64_t position = 0;
  bool collapsed = false;
  std::optional<int64_t> parent_id;
  bool operator==(const Section&) const = default;
};

inline constexpr std::string_view SECTION_COLUMNS = "id, name, position, collapsed, parent_id";

// One row of SECTION_COLUMNS; a value of another storage type fails it.
sqlite::Result<Section> section_from_row(const sqlite::Statement& st);
// Every section by position, then id.
sqlite::Result<std::vector<Section>> load_sections(sqlite::Database& db);

// {id, name, position, collapsed, parentId}, in that order.
Json section_json(const Section& section);
Result<std::string> section_reply(Result<Section> section);
Result<std::string> sections_reply(Result<std::vector<Section>> sections);
Result<std::string> agents_reply(Result<std::vector<agent::Agent>> agents);

// Trimmed and with secrets hidden; "Section name is required", or "Section name is too long"
// past 60 characters (counted before hiding secrets).
Result<std::string> check_section_name(std::string_view name);

// The requested ids that exist, each once in the order of its first mention, then every other
// existing id in its current order.
template <class Id>
std::vector<Id> merge_order(const std::vector<Id>& requested, const std::vector<Id>& existing) {
  std::set<Id> present(existing.begin(), existing.end());
  std::set<Id> kept;
  std::vector<Id> out;
  out.reserve(existing.size());
  for (const auto* list : {&requested, &existing})
    for (const Id& id : *list)
      if (present.contains(id) && kept.insert(id).second) out.push_back(id);
  return out;
}

}  // namespace pellakin::memory
