// The account's pure rules: reading a notification page, the kinds the user wants shown, the
// cursor's order, the walk into the seen state, the tray texts, notification links and when
// whoami is due.
#include <fmt/chrono.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "desktop/src/commands/notifications.hpp"
#include "desktop/src/account/notification_page.hpp"
#include "desktop/src/account/notification_poller.hpp"
#include "desktop/src/account/session_lifecycle.hpp"

namespace pellakin::desktop {
namespace {

Notif page_notif(std::string id, std::string created_at, bool read = false) {
  Notif n;
  n.id = std::move(id);
  n.type = "deal_won";
  n.title = "t";
  n.created_at = std::move(created_at);
  n.read = read;
  return n;
}

std::vector<std::string> page_ids(const std::vector<Notif>& items) {
  std::vector<std::string> out;
  for (const auto& n : items) out.push_back(n.id);
  return out;
}

TEST(NotificationPage, ReadsTheCountAndSkipsUnreadableItems) {
  auto page = parse_notification_page(Json::parse(R"({"unread_count": 3, "items": [
    {"id":"a","type":"deal_won","title":"Won","body":"b","href":"/dashboard/x","read":true,"created_at":"2026-01-01T00:00:00Z","extra":1},
    {"id":"b","type":"task_due","title":"Due","created_at":"2026-01-02T00:00:00Z"},
    {"id":"c","type":"task_due","created_at":"2026-01-02T00:00:00Z"},
    {"id":"d","type":"task_due","title":"x","body":7,"created_at":"2026-01-02T00:00:00Z"},
    {"id":"e","type":"task_due","title":"x","read":"yes","created_at":"2026-01-02T00:00:00Z"},
    "not an object"]})"));
  EXPECT_EQ(page.unread, 3u);
  ASSERT_EQ(page_ids(page.items), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(json::write(notif_json(page.items[0])),
            R"({"id":"a","type":"deal_won","title":"Won","body":"b","href":"/dashboard/x","read":true,"created_at":"2026-01-01T00:00:00Z"})");
  EXPECT_EQ(json::write(notif_json(page.items[1])),
            R"({"id":"b","type":"task_due","title":"Due","body":null,"href":null,"read":false,"created_at":"2026-01-02T00:00:00Z"})");
  for (const char* odd : {R"({"unread_count": -1, "items": {}})", R"({"unread_count": 2.0})", R"([1])", "null"}) {
    auto empty = parse_notification_page(Json::parse(odd));
    EXPECT_EQ(empty.unread, 0u) << odd;
    EXPECT_TRUE(empty.items.empty()) << odd;
  }
}

TEST(NotificationPage, EachKindBelongsToOneGroup) {
  Groups only_leads{true, false, false, false, false, false};
  Groups only_payments{false, true, false, false, false, false};
  Groups only_other{false, false, false, false, false, true};
  struct Case {
    const char* type;
    const Groups& wanted_by;
  } cases[] = {{"lead_captured", only_leads}, {"form", only_leads},         {"form_reply", only_leads},
               {"deal_won", only_payments},   {"payment_received", only_payments}, {"Deal_Won", only_other},
               {"xform", only_other},         {"", only_other}};
  for (const auto& c : cases) {
    EXPECT_TRUE(notification_wanted(c.wanted_by, c.type)) << c.type;
    Groups none{false, false, false, false, false, false};
    EXPECT_FALSE(notification_wanted(none, c.type)) << c.type;
  }
  Groups all_but_tasks{true, true, false, true, true, true};
  for (const char* t : {"task_due", "follow_up_digest"}) EXPECT_FALSE(notification_wanted(all_but_tasks, t)) << t;
  Groups all_but_uptime{true, true, true, false, true, true};
  for (const char* t : {"link_broken", "incident_opened", "incident_resolved", "monitor_expiring"})
    EXPECT_FALSE(notification_wanted(all_but_uptime, t)) << t;
  Groups all_but_inbox{true, true, true, true, false, true};
  for (const char* t : {"inbox_handoff", "email_unassigned", "email_approval_needed"})
    EXPECT_FALSE(notification_wanted(all_but_inbox, t)) << t;
}

TEST(NotificationPage, TimesCompareAsInstantsElseAsBytes) {
  // 09:30 UTC is after 10:00 at plus two hours (08:00 UTC), though its text sorts lower.
  EXPECT_TRUE(created_later("2026-03-01T09:30:00Z", "2026-03-01T10:00:00+02:00"));
  EXPECT_FALSE(created_later("2026-03-01T10:00:00+02:00", "2026-03-01T09:30:00Z"));
  EXPECT_TRUE(created_later("2026-03-01T09:30:00.5Z", "2026-03-01T09:30:00.25Z"));
  EXPECT_FALSE(created_later("2026-03-01T09:30:00.250Z", "2026-03-01T09:30:00.25Z"));
  // Not a date on one side: the bytes decide, a longer text with the shorter as start is later.
  EXPECT_TRUE(created_later("b", "2026-03-01T09:30:00Z"));
  EXPECT_TRUE(created_later("2026-03-01T09:30:00Zx", "2026-03-01T09:30:00Z"));
  EXPECT_FALSE(created_later("1", "2026"));
}

TEST(NotificationPage, TheFirstPageIsRecordedAndLaterOnesShowOnlyNewUnreadItems) {
  Seen seen;
  // Newest first, as the service lists them.
  auto fresh = take_in_page(seen, {page_notif("b", "2026-01-02T00:00:00Z"), page_notif("a", "2026-01-01T00:00:00Z")});
  EXPECT_TRUE(fresh.empty());
  EXPECT_EQ(seen.ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(seen.last_seen, "2026-01-02T00:00:00Z");

  fresh = take_in_page(seen, {page_notif("d", "2026-01-04T00:00:00Z", true), page_notif("c", "2026-01-03T00:00:00Z"),
                              page_notif("b", "2026-01-02T00:00:00Z")});
  EXPECT_EQ(page_ids(fresh), (std::vector<std::string>{"c"})) << "read and seen items are not shown";
  EXPECT_EQ(seen.ids, (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(seen.last_seen, "2026-01-04T00:00:00Z");
  EXPECT_TRUE(take_in_page(seen, {page_notif("c", "2026-01-03T00:00:00Z")}).empty());

  Seen empty;
  EXPECT_TRUE(take_in_page(empty, {}).empty());
  EXPECT_EQ(empty.last_seen, "1970-01-01T00:00:00.000Z");
  EXPECT_TRUE(empty.ids.empty());
}

TEST(NotificationPage, OnlyTheNewest300IdsAreKept) {
  Seen seen{{}, std::string("2026-01-01T00:00:00Z")};
  std::vector<Notif> page;
  for (int i = 300; i >= 0; --i) page.push_back(page_notif("n" + std::to_string(i), "2026-01-02T00:00:00Z", true));
  take_in_page(seen, page);
  ASSERT_EQ(seen.ids.size(), 300u);
  EXPECT_EQ(seen.ids.front(), "n1");
  EXPECT_EQ(seen.ids.back(), "n300");
}

TEST(TrayTexts, TheAssistantWinsThenTheUnreadCount) {
  EXPECT_EQ(tray_texts(std::nullopt, 3), (std::pair<std::string, std::string>{"Corvessa - 3 unread", "3"}));
  EXPECT_EQ(tray_texts(std::nullopt, 0), (std::pair<std::string, std::string>{"Corvessa", ""}));
  const std::string label = "\xE2\x97\x8F \xE2\x97\x8F Dev is using this computer";
  EXPECT_EQ(tray_texts(label, 5), (std::pair<std::string, std::string>{"Corvessa - Dev is using this computer", label}));
}

TEST(NotificationLinks, OnlyPathsOfTheWebApplicationOpen) {
  const std::string base = "https://app.example.test";
  EXPECT_EQ(notification_link(base, "  /dashboard/x?y=1 "), "https://app.example.test/dashboard/x?y=1");
  for (const char* refused : {"//evil.example/x", "/\\x", "https://app.example.test/dashboard", "dashboard/x", "   ",
                              "", "/dash\x01" "board", "/dash\x7f", "/dash\xC2\x85x"})
    EXPECT_EQ(notification_link(base, refused), std::nullopt) << refused;
  // A letter from the control block's lead byte is no control character, but raw it is no
  // address either; written as one it opens.
  EXPECT_EQ(notification_link(base, "/dashboard/\xC2\xA9"), std::nullopt);
  EXPECT_EQ(notification_link(base, "/dashboard/%C2%A9"), "https://app.example.test/dashboard/%C2%A9");
  // A public page of the service belongs in the browser.
  EXPECT_EQ(notification_link(base, "/status/abc"), std::nullopt);
}

TEST(WhoamiDue, AnHourOrADayByTheSessionsLength) {
  const uint64_t now = 1'800'000'000'000;
  auto ahead = [&](int64_t days) {
    const int64_t at = static_cast<int64_t>(now / 1000) + days * 86400;
    return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(static_cast<std::time_t>(at)));
  };
  EXPECT_TRUE(whoami_due(false, now, now, ahead(40))) << "an unconfirmed account";
  EXPECT_TRUE(whoami_due(true, 0, now, ahead(40))) << "never asked";
  EXPECT_FALSE(whoami_due(true, now - 3'600'000, now, ahead(40)));
  EXPECT_TRUE(whoami_due(true, now - 86'400'000, now, ahead(40)));
  EXPECT_FALSE(whoami_due(true, now - 3'599'999, now, ahead(10)));
  EXPECT_TRUE(whoami_due(true, now - 3'600'000, now, ahead(10)));
  EXPECT_TRUE(whoami_due(true, now - 3'600'000, now, "soon")) << "an unreadable expiry counts as short";
  EXPECT_FALSE(whoami_due(true, now + 5'000, now, ahead(10))) << "a clock that went back";
}

}  // namespace
}  // namespace pellakin::desktop
