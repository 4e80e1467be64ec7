#include "desktop/src/agents/usage_report.hpp"

#include <algorithm>
#include <limits>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/sqlite/row_values.hpp"
#include "base/text/utf8.hpp"
#include "desktop/src/agents/agent_store.hpp"
#include "desktop/src/agents/pricing.hpp"
#include "desktop/src/time/project_key.hpp"

namespace pellakin::desktop::agents {
namespace {

int64_t usage_row_tokens(const UsageRow& row) {
  return row.input + row.output + row.cache_w5m + row.cache_w1h + row.cache_read;
}

// Keys resolved once per report; usage rows reuse what the intervals resolved.
struct ProjectResolver {
  const ProjectMapping& mapping;
  const time::ProjectIndex& index;
  time::TextMap<ResolvedProject> by_local_key;

  const ResolvedProject& operator()(const std::string& local_key) {
    auto it = by_local_key.find(local_key);
    if (it == by_local_key.end())
      it = by_local_key.emplace(local_key, resolve_project_key(mapping, index, local_key)).first;
    return it->second;
  }
};

// The oldest usage row; none when the table is missing, empty or unreadable.
std::optional<int64_t> oldest_usage_ms(time::TimeDb& db) {
  auto present = time::has_agent_usage_table(db);
  if (!present || !*present) return std::nullopt;
  auto oldest = db.db.query_value<std::optional<int64_t>>("SELECT min(ts_ms) FROM agent_usage");
  if (!oldest || !*oldest) return std::nullopt;
  return **oldest;
}

}  // namespace

ResolvedProject resolve_project_key(const ProjectMapping& mapping, const time::ProjectIndex& index,
                                    std::string_view local_key) {
  auto mapped = mapping.project_map.find(std::string(local_key));
  if (mapped != mapping.project_map.end() && mapped->second) {
    const std::string& id = *mapped->second;
    auto name = mapping.names.find(id);
    return {"cv:" + id, name != mapping.names.end() ? name->second : time::project_label(index, local_key), id};
  }
  return {std::string(local_key), time::project_label(index, local_key), std::nullopt};
}

int64_t merged_span_ms(std::vector<std::pair<int64_t, int64_t>> spans) {
  std::stable_sort(spans.begin(), spans.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  int64_t total = 0;
  int64_t covered = std::numeric_limits<int64_t>::min();
  for (const auto& [start, end] : spans) {
    const int64_t from = std::max(start, covered);
    if (from < end) total += end - from;
    covered = std::max(covered, end);
  }
  return total;
}

time::TimeResult<AgentUsageReport> agent_usage_report(time::TimeDb& db, int64_t from_ms, int64_t to_ms,
                                                      const time::ProjectIndex& index, std::string_view home,
                                                      const ProjectMapping& mapping, uint64_t max_sessions) {
  auto files = load_agent_files(db, from_ms, to_ms, index, home);
  if (!files) return std::unexpected(files.error());
  std::vector<AgentInterval> intervals = agent_intervals(*files);
  files->clear();

  ProjectResolver resolve{mapping, index, {}};
  for (auto& interval : intervals) interval.project_key = resolve(interval.project_key).key;

  AgentUsageReport report;
  std::vector<std::pair<int64_t, int64_t>> all_pairs;
  time::TextMap<std::vector<std::pair<int64_t, int64_t>>> pairs_by_project;
  time::TextMap<time::TextMap<int64_t>> session_project_ms;
  time::TextMap<int64_t> session_last_ms;
  for (const auto& interval : intervals) {
    if (interval.start_ms < from_ms || interval.start_ms >= to_ms) continue;
    const int64_t length = interval.end_ms - interval.start_ms;
    report.agent_ms += length;
    all_pairs.emplace_back(interval.start_ms, interval.end_ms);
    pairs_by_project[interval.project_key].emplace_back(interval.start_ms, interval.end_ms);
    session_project_ms[interval.session_key][interval.project_key] += length;
    int64_t& last = session_last_ms.try_emplace(interval.session_key, 0).first->second;
    last = std::max(last, interval.end_ms);
  }
  report.wall_ms = merged_span_ms(std::move(all_pairs));

  time::TextMap<const ResolvedProject*> labels;
  for (const auto& [local, resolved] : resolve.by_local_key) labels.try_emplace(resolved.key, &resolved);
  auto label_name = [&](const std::string& key) {
    auto it = labels.find(key);
    return it != labels.end() ? it->second->name : time::project_label(index, key);
  };

  time::TextMap<ProjectUsage> projects;
  for (auto& [key, pairs] : pairs_by_project) {
    ProjectUsage p;
    p.key = key;
    auto label = labels.find(key);
    p.name = label != labels.end() ? label->second->name : time::project_label(index, key);
    if (label != labels.end()) p.corvessa_project_id = label->second->mapped_to;
    for (const auto& [s, e] : pairs) p.agent_ms += e - s;
    p.wall_ms = merged_span_ms(std::move(pairs));
    projects.emplace(key, std::move(p));
  }

  auto usage = load_agent_usage(db, from_ms, to_ms);
  if (!usage) return std::unexpected(usage.error());
  time::TextMap<ModelUsage> models;
  time::TextMap<double> session_cost;
  for (const auto& row : *usage) {
    const std::optional<double> cost = usage_cost_usd(row.model, usage_pricing_of(row));
    const ResolvedProject& resolved = resolve(time::project_key_for_folder(index, row.cwd, home));
    auto project = projects.find(resolved.key);
    if (project == projects.end())
      project = projects.emplace(resolved.key, ProjectUsage{resolved.key, resolved.name, resolved.mapped_to}).first;
    std::string model_name = row.model ? normalize_model_name(*row.model) : std::string();
    if (model_name.empty()) model_name = kUnknownModel;
    auto model = models.find(model_name);
    if (model == models.end()) model = models.emplace(model_name, ModelUsage{model_name, cost.has_value()}).first;
    const int64_t tokens = usage_row_tokens(row);
    model->second.tokens += tokens;
    model->second.requests += 1;
    if (!cost) {
      report.unpriced_tokens += tokens;
      project->second.unpriced_tokens += tokens;
      model->second.priced = false;
    } else {
      project->second.cost_usd += *cost;
      model->second.cost_usd += *cost;
      report.cost_usd += *cost;
      session_cost[row.session_key] += *cost;
    }
  }

  for (const auto& [key, by_project] : session_project_ms) {
    SessionUsage s;
    const auto colon = key.find(':');
    s.source = colon == std::string::npos ? std::string() : key.substr(0, colon);
    const std::string_view rest = colon == std::string::npos ? std::string_view(key) : std::string_view(key).substr(colon + 1);
    s.session = text::copy_n_chars(rest, 8);
    const std::string* top = nullptr;
    int64_t top_ms = 0;
    for (const auto& [project_key, ms] : by_project) {
      s.agent_ms += ms;
      if (!top || ms > top_ms) top = &project_key, top_ms = ms;
    }
    if (top) s.project = label_name(*top);
    if (auto c = session_cost.find(key); c != session_cost.end()) s.cost_usd = c->second;
    if (auto l = session_last_ms.find(key); l != session_last_ms.end()) s.last_ms = l->second;
    report.sessions.push_back(std::move(s));
  }
  std::stable_sort(report.sessions.begin(), report.sessions.end(), [](const SessionUsage& a, const SessionUsage& b) {
    if (a.agent_ms != b.agent_ms) return a.agent_ms > b.agent_ms;
    return a.last_ms > b.last_ms;
  });
  if (report.sessions.size() > max_sessions) report.sessions.resize(max_sessions);

  for (auto& [key, p] : projects)
    if (p.agent_ms > 0 || p.cost_usd > 0 || p.unpriced_tokens > 0) report.projects.push_back(std::move(p));
  std::stable_sort(report.projects.begin(), report.projects.end(), [](const ProjectUsage& a, const ProjectUsage& b) {
    if (a.agent_ms != b.agent_ms) return a.agent_ms > b.agent_ms;
    if (a.cost_usd > b.cost_usd) return true;
    if (a.cost_usd < b.cost_usd) return false;
    return a.key < b.key;
  });

  for (auto& [name, m] : models) report.models.push_back(std::move(m));
  std::stable_sort(report.models.begin(), report.models.end(), [](const ModelUsage& a, const ModelUsage& b) {
    if (a.cost_usd > b.cost_usd) return true;
    if (a.cost_usd < b.cost_usd) return false;
    if (a.tokens != b.tokens) return a.tokens > b.tokens;
    return a.model < b.model;
  });

  report.cost_since_ms = oldest_usage_ms(db);
  report.from_ms = from_ms;
  report.to_ms = to_ms;
  report.cost_label = kCostLabel;
  report.price_table_date = kPriceTableDate;
  return report;
}

Json agent_usage_report_json(const AgentUsageReport& report) {
  Json projects = Json::array();
  for (const auto& p : report.projects) {
    projects.push_back({{"key", p.key},
                        {"name", p.name},
                        {"corvessa_project_id", p.corvessa_project_id ? Json(*p.corvessa_project_id) : Json()},
                        {"agent_ms", p.agent_ms},
                        {"wall_ms", p.wall_ms},
                        {"cost_usd", p.cost_usd},
                        {"unpriced_tokens", p.unpriced_tokens}});
  }
  Json models = Json::array();
  for (const auto& m : report.models) {
    models.push_back({{"model", m.model},
                      {"priced", m.priced},
                      {"cost_usd", m.cost_usd},
                      {"tokens", m.tokens},
                      {"requests", m.requests}});
  }
  Json sessions = Json::array();
  for (const auto& s : report.sessions) {
    sessions.push_back({{"source", s.source},
                        {"session", s.session},
                        {"project", s.project},
                        {"agent_ms", s.agent_ms},
                        {"cost_usd", s.cost_usd},
                        {"last_ms", s.last_ms}});
  }
  return {{"from_ms", report.from_ms},
          {"to_ms", report.to_ms},
          {"agent_ms", report.agent_ms},
          {"wall_ms", report.wall_ms},
          {"cost_label", report.cost_label},
          {"cost_usd", report.cost_usd},
          {"unpriced_tokens", report.unpriced_tokens},
          {"cost_since_ms", report.cost_since_ms ? Json(*report.cost_since_ms) : Json()},
          {"price_table_date", report.price_table_date},
          {"projects", std::move(projects)},
          {"models", std::move(models)},
          {"sessions", std::move(sessions)}};
}

}  // namespace pellakin::desktop::agents
