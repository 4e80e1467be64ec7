#include "desktop/src/time/project_index.hpp"

#include <nlohmann/json.hpp>

#include "base/json/json.hpp"
#include "base/sqlite/row_values.hpp"

namespace pellakin::desktop::time {
namespace {

constexpr int kMaxMergeHops = 8;

TimeResult<void> read_project_rows(TimeDb& db, ProjectIndex& index) {
  auto st = db.db.cached("SELECT id, key, name, merged_into FROM project");
  if (!st) return sqlite_failure(st.error());
  std::unordered_map<int64_t, std::string> key_of_id;
  std::vector<std::pair<int64_t, int64_t>> merges;
  for (;;) {
    auto row = (*st)->step();
    if (!row) return sqlite_failure(row.error());
    if (!*row) break;
    int64_t id = 0;
    std::optional<std::string> key;
    std::optional<std::string> name;
    std::optional<int64_t> merged_into;
    sqlite::row::Reader read{**st};
    read(id, sqlite::row::integer, 0);
    read(key, sqlite::row::opt_text, 1);
    read(name, sqlite::row::opt_text, 2);
    read(merged_into, sqlite::row::opt_integer, 3);
    if (read.error) return sqlite_failure(*read.error);
    std::string k = key.value_or("");
    key_of_id.insert_or_assign(id, k);
    if (name) index.names.insert_or_assign(k, std::move(*name));
    if (merged_into) merges.emplace_back(id, *merged_into);
    index.keys.push_back(std::move(k));
  }
  // Targets are resolved after every row is read: a project may be merged into a later row.
  for (auto [id, target] : merges) {
    auto from = key_of_id.find(id);
    auto to = key_of_id.find(target);
    if (from != key_of_id.end() && to != key_of_id.end()) index.merged.insert_or_assign(from->second, to->second);
  }
  return {};
}

template <class F>
TimeResult<void> read_aliases(TimeDb& db, std::string_view sql, F&& add) {
  auto st = db.db.cached(sql);
  if (!st) return sqlite_failure(st.error());
  for (;;) {
    auto row = (*st)->step();
    if (!row) return sqlite_failure(row.error());
    if (!*row) return {};
    std::string value;
    std::optional<std::string> key;
    sqlite::row::Reader read{**st};
    read(value, sqlite::row::text, 0);
    read(key, sqlite::row::opt_text, 1);
    if (read.error) return sqlite_failure(*read.error);
    add(std::move(value), key.value_or(""));
  }
}

// A JSON array of texts, or nothing.
std::vector<std::string> scan_roots_of(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_array()) return {};
  std::vector<std::string> roots;
  for (const auto& item : *parsed) {
    if (!item.is_string()) return {};
    roots.push_back(item.get<std::string>());
  }
  return roots;
}

}  // namespace

TimeResult<ProjectIndex> load_project_index(TimeDb& db) {
  ProjectIndex index;
  if (auto r = read_project_rows(db, index); !r) return std::unexpected(r.error());
  auto paths = read_aliases(db,
                            "SELECT a.value, p.key FROM project_alias a JOIN project p ON p.id = a.project_id "
                            "WHERE a.kind = 'path' AND a.retired_ms IS NULL",
                            [&](std::string value, std::string key) {
                              index.path_aliases.emplace_back(std::move(value), std::move(key));
                            });
  if (!paths) return std::unexpected(paths.error());
  auto domains = read_aliases(db,
                              "SELECT a.value, p.key FROM project_alias a JOIN project p ON p.id = a.project_id "
                              "WHERE a.kind = 'domain' AND a.retired_ms IS NULL",
                              [&](std::string value, std::string key) {
                                index.domain_aliases.insert_or_assign(std::move(value), std::move(key));
                              });
  if (!domains) return std::unexpected(domains.error());
  auto roots = meta_value(db, "scan_roots");
  if (!roots) return std::unexpected(roots.error());
  if (*roots) index.scan_roots = scan_roots_of(**roots);
  return index;
}

TimeResult<TimeRules> load_time_rules(TimeDb& db) {
  auto index = load_project_index(db);
  if (!index) return std::unexpected(index.error());
  auto categories = load_app_categories(db);
  if (!categories) return std::unexpected(categories.error());
  auto rules = load_user_rules(db);
  if (!rules) return std::unexpected(rules.error());
  return TimeRules{std::move(*index), std::move(*rules), std::move(*categories)};
}

std::string canonical_project_key(const ProjectIndex& index, std::string_view key) {
  std::string_view current = key;
  for (int hops = 0;; ++hops) {
    auto it = index.merged.find(current);
    if (it == index.merged.end() || hops == kMaxMergeHops) break;
    current = it->second;
  }
  return std::string(current);
}

std::string project_label(const ProjectIndex& index, std::string_view key) {
  if (auto it = index.names.find(key); it != index.names.end()) return it->second;
  return fallback_project_label(key);
}

std::string fallback_project_label(std::string_view key) {
  if (key == "pseudo:scratch") return "Scratch";
  if (key == "pseudo:ai-chat") return "AI chat (unattributed)";
  const auto colon = key.find(':');
  if (colon == std::string_view::npos) return std::string(key);
  const std::string_view rest = key.substr(colon + 1);
  std::string_view last;
  std::size_t start = 0;
  while (start <= rest.size()) {
    const auto slash = rest.find('/', start);
    const auto piece = rest.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!piece.empty()) last = piece;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return std::string(last.empty() ? rest : last);
}

}  // namespace pellakin::desktop::time
