#include "engine/src/goals/goal_export.hpp"

#include <charconv>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

namespace pellakin::goals {
namespace {

constexpr std::size_t kExtraColumns = 64;

// A spreadsheet opening the file takes a cell that starts so for a formula, and a run's result
// may be one (`=HYPERLINK(...)`, `=cmd|...`): such a cell is kept as text by a leading
// apostrophe. A plain number ("-5", "+1.5e3") is none and stays as it is.
bool reads_as_formula(std::string_view text) {
  if (text.empty() || std::string_view("=+-@\t\r").find(text.front()) == std::string_view::npos) return false;
  std::string_view digits = text.front() == '+' ? text.substr(1) : text;
  double number = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  return ec != std::errc() || end != digits.data() + digits.size();
}

std::string csv_cell(std::string_view raw) {
  const std::string text = reads_as_formula(raw) ? "'" + std::string(raw) : std::string(raw);
  if (text.find_first_of(",\"\n\r") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

void csv_line(std::string& out, const std::vector<std::string>& cells) {
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i) out += ',';
    out += csv_cell(cells[i]);
  }
  out += '\n';
}

std::string result_cell(const Json& result, const std::string& key) {
  if (!result.is_object()) return {};
  auto it = result.find(key);
  if (it == result.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  return json::write(*it);
}

}  // namespace

std::string goal_items_csv(const std::vector<GoalItem>& items) {
  std::vector<std::string> extra;
  std::set<std::string> seen;
  for (const auto& item : items) {
    if (!item.result.is_object()) continue;
    std::set<std::string> keys;
    for (auto it = item.result.begin(); it != item.result.end(); ++it) keys.insert(it.key());
    for (const auto& k : keys) {
      if (extra.size() >= kExtraColumns) break;
      if (seen.insert(k).second) extra.push_back(k);
    }
  }
  std::string out;
  std::vector<std::string> header = {"id", "key", "status", "attempts", "error"};
  header.insert(header.end(), extra.begin(), extra.end());
  csv_line(out, header);
  for (const auto& item : items) {
    std::vector<std::string> cells = {std::to_string(item.id), item.key, item.status, std::to_string(item.attempts),
                                      item.error.value_or("")};
    for (const auto& k : extra) cells.push_back(result_cell(item.result, k));
    csv_line(out, cells);
  }
  return out;
}

std::string goal_items_json_text(const std::vector<GoalItem>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(goal_item_json(item));
  return json::write_pretty(out);
}

}  // namespace pellakin::goals
