#include "desktop/src/tracker/sync_helpers.hpp"

#include <charconv>

#include "base/crypto/sha256.hpp"
#include "base/text/utf8.hpp"
#include "desktop/src/time/redactor.hpp"
#include "desktop/src/time/timemath.hpp"

namespace pellakin::desktop::tracker {

std::string payload_hash(const Json& value) { return crypto::sha256_hex(json::write_sorted(value)); }

bool day_payload_changed(const std::map<std::string, std::string>& pushed, const Json& payload) {
  if (!payload.is_object()) return false;
  auto date = payload.find("date");
  if (date == payload.end() || !date->is_string()) return false;
  auto stored = pushed.find(date->get<std::string>());
  return stored == pushed.end() || stored->second != payload_hash(payload);
}

std::vector<Json> strip_detail_members(const std::vector<Json>& payloads) {
  std::vector<Json> out = payloads;
  for (auto& p : out) {
    if (!p.is_object()) continue;
    p.erase("by_app");
    p.erase("by_agent");
  }
  return out;
}

std::optional<int32_t> backup_day_of_file(const std::filesystem::directory_entry& entry) {
  const std::string name = text::lossy_utf8(entry.path().filename().native());
  constexpr std::string_view prefix = "daily-", suffix = ".db";
  if (name.size() < 9 || !name.starts_with(prefix) || !name.ends_with(suffix)) return std::nullopt;
  std::string_view digits = std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  // from_chars takes a "-" but not a "+".
  if (digits.starts_with('+')) {
    digits.remove_prefix(1);
    if (digits.starts_with('-')) return std::nullopt;
  }
  if (digits.empty()) return std::nullopt;
  int32_t day = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), day);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return day;
}

std::vector<agents::AgentEvent> cap_event_texts(const std::vector<agents::AgentEvent>& events) {
  std::vector<agents::AgentEvent> out;
  out.reserve(events.size());
  for (const auto& e : events) {
    auto& copy = out.emplace_back(e);
    if (copy.cwd) copy.cwd = time::redact_text(*copy.cwd, 256);
  }
  return out;
}

std::vector<int64_t> monday_backup_dates(const std::vector<int64_t>& dates) {
  std::vector<int64_t> mondays;
  for (auto date : dates) {
    auto days = time::days_from_civil(static_cast<int32_t>(date / 10000), static_cast<int32_t>(date / 100 % 100),
                                      static_cast<int32_t>(date % 100));
    // 1970-01-01 was a Thursday.
    if ((days - 4) % 7 == 0) mondays.push_back(date);
  }
  return mondays;
}

}  // namespace pellakin::desktop::tracker
