#include "engine/src/automation/calendar_feed.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/core/clock.hpp"
#include "engine/src/workflows/routines.hpp"
#include "engine/testing/test_engine.hpp"

namespace pellakin::automation {
namespace {

const char* const kFeedHead =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Pellakin//Automation//EN\r\nCALSCALE:GREGORIAN\r\n"
    "METHOD:PUBLISH\r\nX-WR-CALNAME:Pellakin\r\n";

TEST(CalendarText, TimesEscapesAndFoldsByteForByte) {
  EXPECT_EQ(format_ics_time(1'735'808'400'000), "20250102T090000Z");
  EXPECT_EQ(format_ics_time(1'735'808'400'999), "20250102T090000Z");
  EXPECT_EQ(format_ics_time(0), "19700101T000000Z");
  EXPECT_EQ(format_ics_time(-1), "19691231T235959Z");

  EXPECT_EQ(ics_escape_text("a,b;c\\d\r\ne\nf\tg\rh\x01i\xc2\x85j"), "a\\,b\\;c\\\\d\\ne\\nf\tghij");

  std::string out;
  write_ics_line(out, "SHORT");
  EXPECT_EQ(out, "SHORT\r\n");
  // 74 ASCII octets then a two-octet character: it moves whole to the next line.
  out.clear();
  const std::string line = "SUMMARY:" + std::string(66, 'x') + "\xc3\xa9" + "yz";
  write_ics_line(out, line);
  EXPECT_EQ(out, "SUMMARY:" + std::string(66, 'x') + "\r\n \xc3\xa9yz\r\n");
  out.clear();
  write_ics_line(out, std::string(75, 'a') + "b");
  EXPECT_EQ(out, std::string(75, 'a') + "\r\n b\r\n");
}

class CalendarFeed : public ::testing::Test {
 protected:
  void SetUp() override {
    engine.add_agent(pellakin::testing::AgentSpec{.id = "a1", .name = "Ada"});
    engine.add_agent(pellakin::testing::AgentSpec{.id = "h1", .name = "Hidden", .hidden = true});
  }
  int64_t routine(const std::string& agent, const std::string& prompt, std::optional<std::string> name, Json schedule) {
    workflows::RoutineInput in;
    in.agent_id = agent;
    in.prompt = prompt;
    in.name = std::move(name);
    in.schedule = std::move(schedule);
    auto r = workflows::create_routine_row(*engine.core(), in);
    if (!r) throw std::runtime_error(r.error());
    return r->id;
  }
  pellakin::testing::TestEngine engine;
};

TEST_F(CalendarFeed, NothingScheduledIsTheBareCalendar) {
  AutomationReply reply = calendar_feed_at(*engine.core(), now_unix_ms());
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.content_type, "text/calendar; charset=utf-8");
  EXPECT_EQ(reply.body, std::string(kFeedHead) + "END:VCALENDAR\r\n");
}

TEST_F(CalendarFeed, RoutineEventsAreNamedSortedAndCapped) {
  const int64_t now = now_unix_ms();
  const int64_t at = (now / 1000 + 7200) * 1000;
  const std::string prompt(60, 'p');
  routine("a1", "  " + prompt, "  ", Json{{"kind", "once"}, {"at", at}});
  routine("a1", "x", "a,b;c\\d\ne", Json{{"kind", "once"}, {"at", at + 60'000}});
  routine("h1", "hidden", std::nullopt, Json{{"kind", "once"}, {"at", at}});
  AutomationReply two = calendar_feed_at(*engine.core(), now);
  EXPECT_NE(two.body.find("\r\nSUMMARY:Ada: " + prompt.substr(0, 40) + "\r\n"), std::string::npos) << two.body;
  EXPECT_NE(two.body.find("\r\nSUMMARY:Ada: a\\,b\\;c\\\\d\\ne\r\n"), std::string::npos);
  EXPECT_NE(two.body.find(fmt::format("\r\nUID:routine-1-{}@automation.pellakin.invalid\r\nDTSTAMP:{}\r\nDTSTART:{}\r\n"
                                      "DURATION:PT15M\r\n",
                                      at / 1000, format_ics_time(now), format_ics_time(at))),
            std::string::npos);
  EXPECT_EQ(two.body.find("hidden"), std::string::npos) << "a hidden agent's routine has no events";
  EXPECT_LT(two.body.find("routine-1-"), two.body.find("routine-2-"));

  // A one-minute routine fills the cap.
  routine("a1", "tick", "Tick", Json{{"kind", "interval"}, {"everyMinutes", 1}});
  AutomationReply full = calendar_feed_at(*engine.core(), now);
  std::size_t events = 0;
  for (std::size_t p = 0; (p = full.body.find("BEGIN:VEVENT", p)) != std::string::npos; ++p) ++events;
  EXPECT_EQ(events, kFeedEvents);
}

}  // namespace
}  // namespace pellakin::automation
