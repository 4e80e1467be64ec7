#include "desktop/src/time/timeline.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "base/sqlite/row_values.hpp"
#include "base/text/unicode/unicode.hpp"
#include "base/text/utf8.hpp"
#include "desktop/src/links/url_parts.hpp"
#include "desktop/src/time/category.hpp"
#include "desktop/src/time/project_key.hpp"
#include "desktop/src/time/system_apps.hpp"

namespace pellakin::desktop::time {
namespace {

// Apps where coding-agent prompts are typed: their unattributed time goes to the nearby prompts.
constexpr std::array<std::string_view, 10> kAgentHostApps = {
    "com.anthropic.claudefordesktop", "com.openai.codex",       "com.mitchellh.ghostty",
    "com.apple.Terminal",             "com.googlecode.iterm2", "dev.warp.Warp-Stable",
    "com.microsoft.VSCode",           "com.todesktop.230313mzl4w4u92", "dev.zed.Zed",
    "com.exafunction.windsurf"};

constexpr int64_t kPromptLeadMs = 120'000;
constexpr int64_t kPromptTrailMs = 30'000;
constexpr std::size_t kMinNameChars = 3;

constexpr std::string_view kWindowEventsSql =
    "SELECT w.start_ms, w.end_ms, a.bundle_id, a.name, t.text, d.path, u.host, u.path FROM window_event w "
    "JOIN app a ON a.id = w.app_id LEFT JOIN str_title t ON t.id = w.title_id "
    "LEFT JOIN str_doc d ON d.id = w.doc_id LEFT JOIN str_url u ON u.id = w.url_id "
    "WHERE w.end_ms > ?1 AND w.start_ms < ?2 ORDER BY w.start_ms";
// The working folder of the latest span of the prompt's session file begun by the prompt.
constexpr std::string_view kAgentPromptsSql =
    "SELECT p.at_ms, (SELECT s.cwd FROM agent_span s WHERE s.file_id = p.file_id AND s.start_ms <= p.at_ms "
    "ORDER BY s.start_ms DESC LIMIT 1) FROM agent_prompt p WHERE p.at_ms >= ?1 AND p.at_ms < ?2";

bool listed(std::span<const std::string_view> list, std::string_view bundle_id) {
  return std::find(list.begin(), list.end(), bundle_id) != list.end();
}

struct RawEvent {
  int64_t start_ms = 0;
  int64_t end_ms = 0;
  std::string bundle_id;
  std::string app;
  std::optional<std::string> title;
  std::optional<std::string> doc;
  std::optional<std::string> host;
  std::optional<std::string> url_path;
};

struct KeptPrompt {
  std::string key;
  int64_t at_ms = 0;
};

TimeResult<std::vector<RawEvent>> read_window_events(TimeDb& db, int64_t from_ms, int64_t to_ms) {
  auto st = db.db.cached(kWindowEventsSql);
  if (!st) return sqlite_failure(st.error());
  if (auto b = (*st)->bind_all(from_ms, to_ms); !b) return sqlite_failure(b.error());
  std::vector<RawEvent> events;
  for (;;) {
    auto row = (*st)->step();
    if (!row) return sqlite_failure(row.error());
    if (!*row) return events;
    sqlite::row::Reader read{**st};
    std::optional<std::string> bundle;
    read(bundle, sqlite::row::opt_text, 2);
    if (read.error) return sqlite_failure(*read.error);
    if (bundle && listed(kSystemInterfaceApps, *bundle)) continue;
    RawEvent e;
    e.bundle_id = bundle.value_or("");
    std::optional<std::string> name;
    read(e.start_ms, sqlite::row::integer, 0);
    read(e.end_ms, sqlite::row::integer, 1);
    read(name, sqlite::row::opt_text, 3);
    read(e.title, sqlite::row::opt_text, 4);
    read(e.doc, sqlite::row::opt_text, 5);
    read(e.host, sqlite::row::opt_text, 6);
    read(e.url_path, sqlite::row::opt_text, 7);
    if (read.error) return sqlite_failure(*read.error);
    e.app = name.value_or("");
    events.push_back(std::move(e));
  }
}

TimeResult<std::vector<KeptPrompt>> read_agent_prompts(TimeDb& db, int64_t from_ms, int64_t to_ms,
                                                       const ProjectIndex& index, std::string_view home) {
  auto st = db.db.cached(kAgentPromptsSql);
  if (!st) return sqlite_failure(st.error());
  if (auto b = (*st)->bind_all(from_ms - kPromptLeadMs, to_ms + kPromptTrailMs); !b) return sqlite_failure(b.error());
  std::vector<KeptPrompt> prompts;
  for (;;) {
    auto row = (*st)->step();
    if (!row) return sqlite_failure(row.error());
    if (!*row) return prompts;
    int64_t at = 0;
    std::optional<std::string> cwd;
    sqlite::row::Reader read{**st};
    read(at, sqlite::row::integer, 0);
    read(cwd, sqlite::row::opt_text, 1);
    if (read.error) return sqlite_failure(*read.error);
    auto key = project_key_for_folder(index, cwd, home);
    if (key != kUnattributedProjectKey) prompts.push_back({std::move(key), at});
  }
}

// Folder and project names as they may show in a title or a host, lower-cased: folder names first.
TextMap<std::string> build_name_index(const ProjectIndex& index) {
  TextMap<std::string> names;
  for (const auto& [value, key] : index.path_aliases) {
    std::string_view v = value;
    while (!v.empty() && v.back() == '/') v.remove_suffix(1);
    if (auto slash = v.rfind('/'); slash != std::string_view::npos) v = v.substr(slash + 1);
    std::string name = text::to_nfc(text::to_lower(v));
    if (text::char_count(name) < kMinNameChars) continue;
    names.insert_or_assign(std::move(name), key);
  }
  for (const auto& key : index.keys) {
    if (key.starts_with("pseudo:")) continue;
    auto it = index.names.find(key);
    if (it == index.names.end() || text::char_count(it->second) < kMinNameChars) continue;
    names.try_emplace(text::to_nfc(text::to_lower(it->second)), key);
  }
  return names;
}

// The host, then each parent domain that still has a dot.
const std::string* domain_alias_of(const ProjectIndex& index, std::string_view host) {
  for (std::optional<std::string_view> domain = host; domain; domain = parent_domain(*domain))
    if (auto it = index.domain_aliases.find(*domain); it != index.domain_aliases.end()) return &it->second;
  return nullptr;
}

// The second-to-last label of the host, as typed.
std::optional<std::string> second_level_label(std::string_view host) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const auto dot = host.find('.', start);
    auto piece = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!piece.empty()) pieces.push_back(piece);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (pieces.size() < 2) return std::nullopt;
  return text::to_nfc(pieces[pieces.size() - 2]);
}

class Attributor {
 public:
  Attributor(const TimeRules& rules, std::string_view home, std::vector<KeptPrompt> prompts)
      : rules_(rules), index_(rules.index), home_(home), prompts_(std::move(prompts)), names_(build_name_index(index_)) {}

  TimelineSample sample_of(const RawEvent& e) const {
    std::optional<std::string> project;
    if (auto it = rules_.user_rules.app_projects.find(e.bundle_id); it != rules_.user_rules.app_projects.end()) {
      if (!it->second.empty()) project = canonical_project_key(index_, it->second);
    } else {
      project = e.host ? web_project(*e.host, e.url_path) : local_project(e);
      if (!project && listed(kAgentHostApps, e.bundle_id)) project = prompt_project(e);
    }
    TimelineSample s{e.app, e.bundle_id, std::move(project), std::nullopt, e.start_ms, e.end_ms, ActivityClass::other};
    s.activity = activity_of(e, s.project.has_value());
    apply_user_range(s);
    if (e.host) s.site = site_label(*e.host, view(e.url_path));
    return s;
  }

 private:
  static std::optional<std::string_view> view(const std::optional<std::string>& s) {
    return s ? std::optional<std::string_view>(*s) : std::nullopt;
  }

  std::optional<std::string> name_hit(std::string_view name) const {
    auto it = names_.find(name);
    if (it == names_.end()) return std::nullopt;
    return canonical_project_key(index_, it->second);
  }

  std::optional<std::string> web_project(const std::string& host, const std::optional<std::string>& path) const {
    if (host == kGitHubHost && path && text::char_count(*path) >= 2) {
      std::size_t first = 0;
      text::next_code_point(*path, first);
      const std::string key = "github:" + path->substr(first);
      if (index_.names.contains(key)) return canonical_project_key(index_, key);
    }
    if (const auto* key = domain_alias_of(index_, host)) return canonical_project_key(index_, *key);
    if (auto label = second_level_label(host)) return name_hit(*label);
    return std::nullopt;
  }

  std::optional<std::string> local_project(const RawEvent& e) const {
    if (e.doc) {
      std::string path = *e.doc;
      if (path == "~") path = std::string(home_);
      else if (path.starts_with("~/")) path = std::string(home_) + path.substr(1);
      auto key = project_key_for_folder(index_, path, home_);
      if (key != kUnattributedProjectKey) return key;
    }
    if (!e.title) return std::nullopt;
    const std::string lowered = text::to_lower(*e.title);
    const auto tokens = title_tokens(lowered);
    for (auto it = tokens.rbegin(); it != tokens.rend(); ++it) {
      if (auto hit = name_hit(text::to_nfc(*it))) return hit;
    }
    return std::nullopt;
  }

  // The project with the most prompts around the event; ties go to the later latest prompt.
  std::optional<std::string> prompt_project(const RawEvent& e) const {
    struct Group {
      const std::string* key;
      int count;
      int64_t latest;
    };
    std::vector<Group> groups;
    for (const auto& p : prompts_) {
      if (p.at_ms < e.start_ms - kPromptLeadMs || p.at_ms > e.end_ms + kPromptTrailMs) continue;
      auto g = std::find_if(groups.begin(), groups.end(), [&](const Group& x) { return *x.key == p.key; });
      if (g == groups.end()) groups.push_back({&p.key, 1, p.at_ms});
      else ++g->count, g->latest = std::max(g->latest, p.at_ms);
    }
    const Group* best = nullptr;
    for (const auto& g : groups) {
      if (!best || g.count > best->count || (g.count == best->count && g.latest >= best->latest)) best = &g;
    }
    if (!best) return std::nullopt;
    return canonical_project_key(index_, *best->key);
  }

  ActivityClass activity_of(const RawEvent& e, bool has_project) const {
    std::optional<std::string_view> category;
    if (auto it = rules_.app_categories.find(e.bundle_id); it != rules_.app_categories.end()) category = it->second;
    const auto& user = rules_.user_rules;
    ActivityClass c = classify_activity(user, e.bundle_id, view(e.host), view(e.url_path), category);
    const bool ruled = (e.host && site_rule_class(user, *e.host)) || user.apps.contains(e.bundle_id);
    if (!ruled && has_project && (c == ActivityClass::other || c == ActivityClass::browsing)) c = ActivityClass::work;
    return c;
  }

  // Only the last range covering the event's midpoint applies.
  void apply_user_range(TimelineSample& s) const {
    const int64_t mid = (s.start_ms + s.end_ms) / 2;
    const auto& ranges = rules_.user_rules.ranges;
    auto hit = std::find_if(ranges.rbegin(), ranges.rend(),
                            [&](const RuleRange& r) { return r.start_ms <= mid && mid < r.end_ms; });
    if (hit == ranges.rend()) return;
    if (hit->category) {
      if (auto c = parse_activity_class(*hit->category)) s.activity = *c;
    }
    if (hit->project) {
      if (hit->project->empty()) s.project.reset();
      else s.project = canonical_project_key(index_, *hit->project);
    }
  }

  const TimeRules& rules_;
  const ProjectIndex& index_;
  std::string_view home_;
  std::vector<KeptPrompt> prompts_;
  TextMap<std::string> names_;
};

}  // namespace

TimeResult<DayReport> build_day_timeline(TimeDb& db, int64_t range_start_ms, int64_t range_end_ms,
                                         std::string_view home, const TimeRules& rules) {
  auto events = read_window_events(db, range_start_ms, range_end_ms);
  if (!events) return std::unexpected(events.error());
  auto prompts = read_agent_prompts(db, range_start_ms, range_end_ms, rules.index, home);
  if (!prompts) return std::unexpected(prompts.error());
  const Attributor attribute(rules, home, std::move(*prompts));
  std::vector<TimelineSample> samples;
  samples.reserve(events->size());
  for (const auto& e : *events) samples.push_back(attribute.sample_of(e));
  return build_day_report(samples, range_start_ms, range_end_ms, rules.index);
}

}  // namespace pellakin::desktop::time
