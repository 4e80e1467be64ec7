#pragma once
// The service's notifications as the poller and the windows read them: one page of the list,
// the group each kind belongs to, and the walk that takes a page into the seen state.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/json/json.hpp"
#include "desktop/src/store/state_files.hpp"

namespace pellakin::desktop {

struct Notif {
  std::string id;
  std::string type;
  std::string title;
  std::optional<std::string> body;
  std::optional<std::string> href;
  bool read = false;
  std::string created_at;
};

struct NotificationPage {
  uint32_t unread = 0;
  std::vector<Notif> items;
};

// The recent list the windows are answered from, with its unread count.
struct NotificationCache {
  std::vector<Notif> items;
  uint32_t unread = 0;
};

// Never fails: an unreadable count is 0, unreadable items are left out.
NotificationPage parse_notification_page(const Json& value);
// {"id","type","title","body","href","read","created_at"}, absent texts as null.
Json notif_json(const Notif& notif);

// Whether the user wants system notifications of this kind.
bool notification_wanted(const Groups& groups, std::string_view type);

// True when `candidate` is a later time than `cursor`: as instants when both are RFC 3339
// date-times, else by their bytes.
bool created_later(std::string_view candidate, std::string_view cursor);

// Walks the page from its oldest item on: new ids are recorded and the cursor moved. Answers the
// new unread items, but only when a cursor stood before (the first page shows nothing).
std::vector<Notif> take_in_page(Seen& seen, const std::vector<Notif>& items);

}  // namespace pellakin::desktop
