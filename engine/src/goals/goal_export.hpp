#pragma once
// A goal's items as an export file: CSV (fixed columns, then up to 64 keys of the results) or
// pretty JSON.
#include <string>
#include <vector>

#include "engine/src/goals/goal_record.hpp"

namespace pellakin::goals {

std::string goal_items_csv(const std::vector<GoalItem>& items);
std::string goal_items_json_text(const std::vector<GoalItem>& items);

}  // namespace pellakin::goals
