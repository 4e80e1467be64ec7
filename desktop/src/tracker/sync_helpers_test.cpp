#include "desktop/src/tracker/sync_helpers.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <nlohmann/json.hpp>

#include "base/crypto/sha256.hpp"
#include "base/testing/temp_dir.hpp"

namespace pellakin::desktop::tracker {
namespace {

TEST(SyncPayloads, HashesDecideWhatIsPushedAgain) {
  Json one = Json::object();
  one["date"] = "2024-03-09";
  one["minutes"] = 42;
  one["by_app"] = Json::array({"x"});
  Json other = Json::object();
  other["by_app"] = Json::array({"x"});
  other["minutes"] = 42;
  other["date"] = "2024-03-09";
  EXPECT_EQ(payload_hash(one), payload_hash(other));
  EXPECT_EQ(payload_hash(one), crypto::sha256_hex(R"({"by_app":["x"],"date":"2024-03-09","minutes":42})"));
  EXPECT_EQ(payload_hash(one).size(), 64u);

  std::map<std::string, std::string> pushed;
  EXPECT_TRUE(day_payload_changed(pushed, one));
  pushed["2024-03-09"] = payload_hash(one);
  EXPECT_FALSE(day_payload_changed(pushed, other));
  other["minutes"] = 43;
  EXPECT_TRUE(day_payload_changed(pushed, other));
  pushed["2024-03-09"] = payload_hash(one).substr(0, 63);
  EXPECT_TRUE(day_payload_changed(pushed, one));

  Json numeric = Json::object();
  numeric["date"] = 20240309;
  EXPECT_FALSE(day_payload_changed({}, numeric));
  EXPECT_FALSE(day_payload_changed({}, Json::array({"2024-03-09"})));
  EXPECT_FALSE(day_payload_changed({}, Json::object()));

  // Invalid UTF-8 in a title still gives a hash of its own, not the empty text's.
  Json bad_title = Json::object();
  bad_title["date"] = "2024-03-10";
  bad_title["title"] = std::string("caf\xff");
  Json good_title = bad_title;
  good_title["title"] = "cafe";
  EXPECT_NE(payload_hash(bad_title), crypto::sha256_hex(""));
  EXPECT_NE(payload_hash(bad_title), payload_hash(good_title));
  EXPECT_TRUE(day_payload_changed({}, bad_title));
}

TEST(SyncPayloads, StripRemovesOnlyTheDetailMembers) {
  std::vector<Json> days = {
      Json::parse(R"({"date":"a","by_app":[1],"by_agent":{"x":1},"by_project":[2],"nested":{"by_app":3}})"),
      Json::parse(R"({"date":"b","minutes":1})"), Json::parse("[1,2]"), Json::parse("7")};
  auto stripped = strip_detail_members(days);
  ASSERT_EQ(stripped.size(), 4u);
  EXPECT_EQ(stripped[0], Json::parse(R"({"date":"a","by_project":[2],"nested":{"by_app":3}})"));
  EXPECT_EQ(stripped[1], days[1]);
  EXPECT_EQ(stripped[2], days[2]);
  EXPECT_EQ(stripped[3], days[3]);
  EXPECT_TRUE(days[0].contains("by_app"));  // the input is left alone
}

TEST(SyncNames, BackupFiles) {
  const struct {
    const char* name;
    std::optional<int32_t> day;
  } cases[] = {
      {"daily-20240309.db", 20240309}, {"daily--5.db", -5},        {"daily-+7.db", 7},
      {"daily-2147483647.db", 2147483647}, {"daily--2147483648.db", INT32_MIN},
      {"daily-.db", std::nullopt},     {"daily-12a.db", std::nullopt}, {"daily-1.db.bak", std::nullopt},
      {"xdaily-1.db", std::nullopt},   {"daily-2147483648.db", std::nullopt}, {"daily-+-5.db", std::nullopt},
      {"daily-+.db", std::nullopt},    {"daily- 5.db", std::nullopt}, {"daily-db", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(backup_day_of_file(std::filesystem::directory_entry(std::filesystem::path("/b") / c.name)), c.day)
        << c.name;
}

TEST(SyncIngest, EventFoldersAreBoundedOnCharacterBoundaries) {
  // 255 letters, then "e" with an accent: the cluster would end at 257, so it goes whole.
  std::string folder(255, 'a');
  folder += "e\xCC\x81";
  folder += std::string(43, 'b');  // 300 code points in all
  std::vector<agents::AgentEvent> events = {{folder, "main", 1700000000000, 2}, {std::nullopt, std::nullopt, 5, 1},
                                            {"~/short", "dev", 6, 3}};
  auto capped = cap_event_texts(events);
  ASSERT_EQ(capped.size(), 3u);
  EXPECT_EQ(capped[0].cwd, std::string(255, 'a'));
  EXPECT_EQ(capped[0].git_branch, "main");
  EXPECT_EQ(capped[0].at_ms, 1700000000000);
  EXPECT_EQ(capped[0].kind, 2);
  EXPECT_EQ(capped[1], events[1]);
  EXPECT_EQ(capped[2], events[2]);
}

TEST(SyncNames, MondaysAmongTheBackupDates) {
  EXPECT_EQ(monday_backup_dates({20240108, 20240107, 20240101}), (std::vector<int64_t>{20240108, 20240101}));
  EXPECT_EQ(monday_backup_dates({19700105, 19700101, 19691229, 19691230}), (std::vector<int64_t>{19700105, 19691229}));
  EXPECT_TRUE(monday_backup_dates({}).empty());
}

}  // namespace
}  // namespace pellakin::desktop::tracker
