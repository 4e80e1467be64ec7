#include "engine/src/connector/model_entries.hpp"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/crypto/siphash.hpp"
#include "base/text/utf8.hpp"

namespace pellakin::connector {
namespace {

constexpr std::array<std::string_view, 8> known_efforts = {"none", "minimal", "low", "medium",
                                                           "high", "xhigh", "max", "ultra"};

bool listable(const providers::Listed& entry) {
  const auto& id = entry.option.id;
  return !entry.option.hidden && text::char_count(id) <= 80 && providers::is_valid_model_id(id);
}

std::optional<std::string> clipped(const std::optional<std::string>& value, std::size_t chars) {
  if (!value) return std::nullopt;
  auto trimmed = text::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return text::copy_n_chars(trimmed, chars);
}

}  // namespace

std::optional<Json> next_model_entry(ModelCursor& cursor) {
  if (cursor.remaining <= 0 || !cursor.list) return std::nullopt;
  --cursor.remaining;
  const auto& list = *cursor.list;
  while (cursor.position < list.size() && !listable(list[cursor.position])) ++cursor.position;
  if (cursor.position >= list.size()) return std::nullopt;
  const auto& entry = list[cursor.position++];
  const auto& option = entry.option;

  std::vector<std::string> efforts;
  for (const auto& word : option.efforts) {
    bool known = std::find(known_efforts.begin(), known_efforts.end(), word) != known_efforts.end();
    if (known && std::find(efforts.begin(), efforts.end(), word) == efforts.end()) efforts.push_back(word);
  }
  Json out = Json::object();
  out["id"] = option.id;
  out["name"] = text::copy_n_chars(text::trim(option.name), 80);
  out["is_default"] = option.is_default;
  if (auto resolved = clipped(entry.resolved, 80)) out["resolved"] = *resolved;
  if (auto description = clipped(option.description, 200)) out["description"] = *description;
  if (option.default_effort && std::find(efforts.begin(), efforts.end(), *option.default_effort) != efforts.end()) {
    out["default_effort"] = *option.default_effort;
  }
  out["efforts"] = efforts;
  return out;
}

uint64_t json_digest(const Json& value) {
  Json copy = value;
  if (copy.is_object()) {
    for (auto& [key, member] : copy.items()) {
      if (member.is_object()) member.erase("source");
    }
  }
  crypto::SipHash13 hash(0, 0);
  hash.write(json::write_sorted(copy));
  hash.write(std::string_view("\xff", 1));
  return hash.finish();
}

}  // namespace pellakin::connector
