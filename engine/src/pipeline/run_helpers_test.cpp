#include "engine/src/pipeline/run_helpers.hpp"

#include <gtest/gtest.h>

#include "base/testing/temp_dir.hpp"
#include "engine/testing/chat_engine.hpp"

namespace pellakin::pipeline {
namespace {

TEST(FormatUtcTimeMs, Table) {
  struct Case {
    int64_t ms;
    const char* want;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {999, "1970-01-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {-1000, "1969-12-31T23:59:59Z"},
      {-1001, "1969-12-31T23:59:58Z"},
      {-86'400'000, "1969-12-31T00:00:00Z"},
      {-2'208'988'800'000, "1900-01-01T00:00:00Z"},
      {-62'135'596'800'000, "0001-01-01T00:00:00Z"},
      {-62'167'219'200'000, "0000-01-01T00:00:00Z"},
      {951'782'400'000, "2000-02-29T00:00:00Z"},
      {1'709'164'800'000, "2024-02-29T00:00:00Z"},
      {253'402'300'799'000, "9999-12-31T23:59:59Z"},
      {253'402'300'800'000, "10000-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_utc_time_ms(c.ms), c.want) << c.ms;
}

TEST(LeadingDigits, Table) {
  EXPECT_EQ(leading_digits("42abc"), "42");
  EXPECT_EQ(leading_digits("x42"), "");
  EXPECT_EQ(leading_digits("007"), "007");
  EXPECT_EQ(leading_digits(""), "");
}

TEST(PathLabel80, FileNameCleanedAndCut) {
  EXPECT_EQ(path_label_80("/a/b/" + std::string(100, 'n')), std::string(80, 'n'));
  EXPECT_EQ(path_label_80("/dev/my\tfolder"), "myfolder");
  EXPECT_EQ(path_label_80("/dev/\xc3\xa4\xff"), "\xc3\xa4\xef\xbf\xbd");
  EXPECT_EQ(path_label_80("/dev/.."), "");
  EXPECT_EQ(path_label_80("/"), "");
}

TEST(UrlHost, Table) {
  struct Case {
    const char* url;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"https://user:pw@Example.COM:8443/path?q#f", "example.com"},
      {"  http://[2001:DB8::1]:8080/x  ", "2001:db8::1"},
      {"http://example.com./", "example.com"},
      {"https://a@b@host.org", "host.org"},
      {"ftp://host?x=1", "host"},
      {"example.com/path", std::nullopt},
      {"https:///path", std::nullopt},
      {"https://...", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(url_host(c.url), c.want) << c.url;
}

TEST(FirstTextOfMin4, Table) {
  EXPECT_EQ(first_text_of_min_4({"abc", "", "abcd", "abcde"}), "abcd");
  EXPECT_EQ(first_text_of_min_4({"abc"}), std::nullopt);
}

TEST(SameOptionalPair, Slots) {
  agent::EngineChoice a, b;
  EXPECT_TRUE(same_optional_pair(a, b));
  a.claude = agent::EngineSlot{"opus", std::nullopt};
  EXPECT_FALSE(same_optional_pair(a, b));
  b.claude = agent::EngineSlot{"opus", std::nullopt};
  EXPECT_TRUE(same_optional_pair(a, b));
  b.claude->effort = "high";
  EXPECT_FALSE(same_optional_pair(a, b));
}

TEST(SaverState, ReadAndResendRule) {
  pellakin::testing::ChatEngine engine;
  engine.add_agent("a1");
  engine.exec("INSERT INTO saver_state (agent_id, thread_key, level, sent_count) VALUES ('a1', 0, 'lean', 3)");
  auto st = engine.db().prepare("SELECT level, sent_count FROM saver_state WHERE agent_id = ?1 AND thread_key = ?2");
  ASSERT_TRUE(st);
  auto row = read_saver_state(*st, "a1", 0);
  ASSERT_TRUE(row);
  ASSERT_TRUE(*row);
  EXPECT_EQ(**row, (SaverRow{"lean", 3}));
  auto none = read_saver_state(*st, "a1", 7);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  for (int turn = 4; turn <= 10; ++turn) EXPECT_FALSE(saver_resend_due(*row, "lean", turn)) << turn;
  EXPECT_TRUE(saver_resend_due(*row, "lean", 11));
  EXPECT_TRUE(saver_resend_due(*row, "full", 5));
  EXPECT_TRUE(saver_resend_due(std::nullopt, "lean", 1));
}

}  // namespace
}  // namespace pellakin::pipeline
