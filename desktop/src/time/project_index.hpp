#pragma once
// The projects as the time database records them, loaded afresh for each computation: keys and
// names, merge links, live path and domain aliases and the scan roots. Never written back.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/src/time/store/time_db.hpp"
#include "desktop/src/time/text_map.hpp"
#include "desktop/src/time/user_rules.hpp"

namespace pellakin::desktop::time {

struct ProjectIndex {
  std::vector<std::pair<std::string, std::string>> path_aliases;  // (alias value, key), in query order
  std::vector<std::string> scan_roots;
  std::vector<std::string> keys;
  TextMap<std::string> names;           // key -> project name
  TextMap<std::string> merged;          // key -> key of the project it was merged into
  TextMap<std::string> domain_aliases;  // host -> key
};

// Everything a day computation attributes and classifies with.
struct TimeRules {
  ProjectIndex index;
  UserRules user_rules;
  TextMap<std::string> app_categories;
};

TimeResult<ProjectIndex> load_project_index(TimeDb& db);
TimeResult<TimeRules> load_time_rules(TimeDb& db);

// The key after following at most 8 merge links, so a cycle ends.
std::string canonical_project_key(const ProjectIndex& index, std::string_view key);
// The project's name, else its fallback label (the key is not merged first).
std::string project_label(const ProjectIndex& index, std::string_view key);
// "Scratch", "AI chat (unattributed)", or the last piece of the key after its first ':'.
std::string fallback_project_label(std::string_view key);

}  // namespace pellakin::desktop::time
