#pragma once
// The user's own classification and attribution rules, stored as JSON in the meta value
// "user_rules" and read afresh for each computation.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/time/store/time_db.hpp"
#include "desktop/src/time/text_map.hpp"

namespace pellakin::desktop::time {

struct RuleRange {
  int64_t start_ms = 0;  // inclusive
  int64_t end_ms = 0;    // exclusive
  std::optional<std::string> category;
  std::optional<std::string> project;
};

// Carried with the rules for the tracker's limits; classification does not read them.
struct RuleLimits {
  std::string apps_json = "{}";
  std::string sites_json = "{}";
};

struct UserRules {
  TextMap<std::string> apps;          // bundle id -> class text
  TextMap<std::string> sites;         // host -> class text
  TextMap<std::string> app_projects;  // bundle id -> project key ("" for none)
  std::vector<RuleRange> ranges;
  RuleLimits limits;
};

// The rules in a JSON text; text that does not read as rules gives empty rules.
UserRules parse_user_rules(std::string_view text);

// From the meta value "user_rules"; absent or unreadable rules are empty, only the meta read fails.
TimeResult<UserRules> load_user_rules(TimeDb& db);

// The app categories the tracker collected (meta value "app_categories": bundle id -> category).
TimeResult<TextMap<std::string>> load_app_categories(TimeDb& db);

}  // namespace pellakin::desktop::time
