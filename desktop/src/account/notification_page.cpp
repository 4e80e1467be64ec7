#include "desktop/src/account/notification_page.hpp"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "desktop/src/auth/session_store.hpp"

namespace pellakin::desktop {
namespace {

constexpr std::size_t kSeenIdLimit = 300;

// A required text member, or an optional one (absent is fine, another type is not).
bool notif_member_text(const Json& item, const char* key, std::string& out) {
  auto it = item.find(key);
  if (it == item.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool notif_member_optional_text(const Json& item, const char* key, std::optional<std::string>& out) {
  auto it = item.find(key);
  if (it == item.end()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

std::optional<Notif> read_notif(const Json& item) {
  if (!item.is_object()) return std::nullopt;
  Notif n;
  if (!notif_member_text(item, "id", n.id) || !notif_member_text(item, "type", n.type) || !notif_member_text(item, "title", n.title) ||
      !notif_member_optional_text(item, "body", n.body) || !notif_member_optional_text(item, "href", n.href) ||
      !notif_member_text(item, "created_at", n.created_at))
    return std::nullopt;
  if (auto it = item.find("read"); it != item.end()) {
    if (!it->is_boolean()) return std::nullopt;
    n.read = it->get<bool>();
  }
  return n;
}

// The fraction of a second of an RFC 3339 text, as nine digits (the text is known to be one).
int64_t fraction_nanos(std::string_view text) {
  int64_t nanos = 0;
  int digits = 0;
  if (text.size() > 19 && text[19] == '.')
    for (std::size_t i = 20; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
      if (digits < 9) nanos = nanos * 10 + (text[i] - '0'), ++digits;
  for (; digits < 9; ++digits) nanos *= 10;
  return nanos;
}

}  // namespace

NotificationPage parse_notification_page(const Json& value) {
  NotificationPage page;
  if (!value.is_object()) return page;
  if (auto it = value.find("unread_count"); it != value.end() && it->is_number_integer()) {
    if (it->is_number_unsigned())
      page.unread = static_cast<uint32_t>(std::min<uint64_t>(it->get<uint64_t>(), std::numeric_limits<uint32_t>::max()));
    else if (it->get<int64_t>() >= 0)
      page.unread = static_cast<uint32_t>(std::min<int64_t>(it->get<int64_t>(), std::numeric_limits<uint32_t>::max()));
  }
  if (auto it = value.find("items"); it != value.end() && it->is_array())
    for (const auto& item : *it)
      if (auto n = read_notif(item)) page.items.push_back(std::move(*n));
  return page;
}

Json notif_json(const Notif& n) {
  Json out = Json::object();
  out["id"] = n.id;
  out["type"] = n.type;
  out["title"] = n.title;
  out["body"] = n.body ? Json(*n.body) : Json(nullptr);
  out["href"] = n.href ? Json(*n.href) : Json(nullptr);
  out["read"] = n.read;
  out["created_at"] = n.created_at;
  return out;
}

bool notification_wanted(const Groups& groups, std::string_view type) {
  auto is = [&](std::initializer_list<std::string_view> kinds) {
    return std::find(kinds.begin(), kinds.end(), type) != kinds.end();
  };
  if (type == "lead_captured" || type.starts_with("form")) return groups.leads;
  if (is({"deal_won", "payment_received"})) return groups.payments;
  if (is({"task_due", "follow_up_digest"})) return groups.tasks;
  if (is({"link_broken", "incident_opened", "incident_resolved", "monitor_expiring"})) return groups.uptime;
  if (is({"inbox_handoff", "email_unassigned", "email_approval_needed"})) return groups.inbox;
  return groups.other;
}

bool created_later(std::string_view candidate, std::string_view cursor) {
  auto a = rfc3339_seconds(candidate);
  auto b = rfc3339_seconds(cursor);
  if (!a || !b) return candidate > cursor;
  if (*a != *b) return *a > *b;
  return fraction_nanos(candidate) > fraction_nanos(cursor);
}

std::vector<Notif> take_in_page(Seen& seen, const std::vector<Notif>& items) {
  const bool had_cursor = seen.last_seen.has_value();
  std::vector<Notif> fresh;
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    if (std::find(seen.ids.begin(), seen.ids.end(), it->id) != seen.ids.end()) continue;
    seen.ids.push_back(it->id);
    if (had_cursor && !it->read) fresh.push_back(*it);
    if (!seen.last_seen || seen.last_seen->empty() || created_later(it->created_at, *seen.last_seen))
      seen.last_seen = it->created_at;
  }
  if (!had_cursor && !seen.last_seen) seen.last_seen = "1970-01-01T00:00:00.000Z";
  if (seen.ids.size() > kSeenIdLimit) seen.ids.erase(seen.ids.begin(), seen.ids.end() - kSeenIdLimit);
  return fresh;
}

}  // namespace pellakin::desktop
