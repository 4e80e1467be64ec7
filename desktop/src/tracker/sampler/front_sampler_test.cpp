// One sample of the app in front, over a scripted system: what the capture mode and the privacy
// rules let through, and which browsers are asked for an address.
#include "desktop/src/tracker/sampler/front_sampler.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/testing/temp_dir.hpp"
#include "desktop/src/time/store/time_db_test_reads.hpp"
#include "desktop/src/tracker/sampler/scripted_platform_test.hpp"
#include "desktop/src/time/store/time_store.hpp"

namespace pellakin::desktop::tracker {
namespace {

class FrontSamplerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state.home_folder = "/home/ada";
    state.accessibility_trusted = true;
    state.consented_browsers = {"com.google.Chrome", "com.apple.Safari"};
    state.banking_hosts = {"*.bank.example"};
  }
  void front(std::string id, std::optional<std::string> title = std::nullopt,
             std::optional<std::string> document = std::nullopt) {
    platform.front = FrontSample{id, "App " + id, std::move(title), std::move(document), std::nullopt, std::nullopt};
  }
  std::optional<FrontSample> sample() { return sample_frontmost(state, platform, nullptr, mono); }

  ActivityState state;
  ScriptedTrackerPlatform platform;
  uint64_t mono = 100'000;
};

TEST_F(FrontSamplerTest, AnEditorInFullModeKeepsTheScrubbedTitleAndTheHomeDocument) {
  front("com.example.Editor", "Invoice 1234567 for bob@example.com", "file:///home/ada/Projects/my%20app/a.txt");
  auto s = sample();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->name, "App com.example.Editor");
  EXPECT_EQ(s->title, "Invoice {n} for {email}");
  EXPECT_EQ(s->document, "~/Projects/my app/a.txt");
  EXPECT_FALSE(s->host);

  struct Case {
    std::string document;
    bool consent;
    std::optional<std::string> kept;
  };
  const std::vector<Case> documents = {
      {"file:///home/ada/Documents/cv.txt", false, std::nullopt},
      {"file:///home/ada/Documents/cv.txt", true, "~/Documents/cv.txt"},
      {"file:///home/ada/.ssh/config", true, std::nullopt},
      {"file:///home/ada/code/.env", true, std::nullopt},
      {"file:///mnt/home/ada/a.txt", true, std::nullopt},
  };
  for (const auto& c : documents) {
    state.documents_consent = c.consent;
    front("com.example.Editor", "t", c.document);
    EXPECT_EQ(sample()->document, c.kept) << c.document;
  }
  front("com.example.Editor", std::string(300, 'x'));
  EXPECT_EQ(sample()->title->size(), 256u);
}

TEST_F(FrontSamplerTest, CaptureModesDecideWhatIsKept) {
  front("com.example.Editor", "secret plans", "file:///home/ada/a.txt");
  state.capture_modes["com.example.Editor"] = "domain";
  auto s = sample();
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (FrontSample{"com.example.Editor", "App com.example.Editor", {}, {}, {}, {}}));
  state.capture_modes["com.example.Editor"] = "something else";
  EXPECT_FALSE(sample()->title);
  state.capture_modes["com.example.Editor"] = "drop";
  EXPECT_FALSE(sample());
  // Dropped, yet its category is learned.
  EXPECT_TRUE(state.app_categories.contains("com.example.Editor"));
  front("com.apple.loginwindow", "x");
  EXPECT_FALSE(sample());
  platform.front.reset();
  EXPECT_FALSE(sample());
}

TEST_F(FrontSamplerTest, ConsentedBrowsersGiveTheirSiteAndNothingElse) {
  front("com.google.Chrome", "Inbox (3) bob@example.com", "file:///home/ada/a.html");
  platform.answers = {{"mode", "NORMAL"}, {"acTa/URL ", "https://github.com/Owner/Repo/pulls"}};
  auto s = sample();
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->title);
  EXPECT_FALSE(s->document);
  EXPECT_EQ(s->host, "github.com");
  EXPECT_EQ(s->path, "/owner/repo");

  platform.answers["mode"] = "incognito";
  EXPECT_FALSE(sample()->host);
  platform.answers.erase("mode");  // no answer to the mode: the address is asked anyway
  platform.answers["acTa/URL "] = "https://online.bank.example/acct";
  s = sample();
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->host);
  EXPECT_EQ(s->name, "App com.google.Chrome");

  front("com.apple.Safari");
  platform.answers = {{"cTab/pURL", "https://www.example.co.uk/a?b"}};
  EXPECT_EQ(sample()->host, "example.co.uk");
  EXPECT_FALSE(sample()->path);
}

TEST_F(FrontSamplerTest, BrowsersNotAllowedOrKeptAtAppLevelAreNeverAsked) {
  platform.answers = {{"acTa/URL ", "https://example.com/"}};
  front("com.brave.Browser");
  EXPECT_FALSE(sample()->host);
  state.capture_modes["com.google.Chrome"] = "app";
  front("com.google.Chrome");
  EXPECT_FALSE(sample()->host);
  EXPECT_TRUE(platform.automation_log.empty());
}

// An ungranted answer is asked again soon, then less often, then once a minute; an app switch
// asks at once without starting the early asks over, a new process of the browser starts them
// over, and a granted answer is kept.
TEST_F(FrontSamplerTest, AnUngrantedAnswerIsAskedAgainSoonThenOnceAMinute) {
  front("com.google.Chrome");
  platform.answers = {{"acTa/URL ", "https://example.com/"}};
  platform.permission_status = -1744;
  auto asks = [&] {
    return std::count(platform.automation_log.begin(), platform.automation_log.end(), "com.google.Chrome permission");
  };
  // Sampled every half second for four minutes: the instants of the asks it takes.
  auto walk_four_minutes = [&] {
    std::vector<uint64_t> asked_at;
    for (int i = 0; i < 480; ++i, mono += 500) {
      const auto seen = asks();
      EXPECT_FALSE(sample()->host);
      if (asks() != seen) asked_at.push_back(mono);
      EXPECT_EQ(state.grant_recheck_due_ms.has_value(), true);
    }
    return asked_at;
  };
  EXPECT_FALSE(sample()->host);
  EXPECT_EQ(asks(), 1);
  EXPECT_EQ(state.grant_recheck_due_ms, mono + 1'000);
  mono += 999;
  EXPECT_FALSE(sample()->host);
  EXPECT_EQ(asks(), 1);
  mono += 1;
  EXPECT_FALSE(sample()->host);
  EXPECT_EQ(asks(), 2);
  // The gaps between the asks from the second on: a second, then longer, then a minute.
  uint64_t last = mono;
  std::vector<uint64_t> gaps;
  for (uint64_t at : walk_four_minutes()) {
    gaps.push_back(at - last);
    last = at;
  }
  EXPECT_EQ(gaps, (std::vector<uint64_t>{1'000, 1'000, 1'000, 1'000, 2'000, 2'000, 2'000, 2'000, 2'000, 5'000, 5'000,
                                         5'000, 5'000, 10'000, 20'000, 30'000, 60'000, 60'000}));

  // An app switch asks at once, and the next ask is a minute on.
  forget_unsettled_grants(state.grant_cache);
  const auto switched = asks();
  EXPECT_FALSE(sample()->host);
  EXPECT_EQ(asks(), switched + 1);
  EXPECT_EQ(state.grant_recheck_due_ms, mono + 60'000);
  // The browser started again: asked at once and soon after.
  platform.bundle_pid = 2;
  EXPECT_FALSE(sample()->host);
  EXPECT_EQ(asks(), switched + 2);
  EXPECT_EQ(state.grant_recheck_due_ms, mono + 1'000);

  platform.permission_status = 0;
  mono += 1'000;
  EXPECT_EQ(sample()->host, "example.com");
  EXPECT_FALSE(state.grant_recheck_due_ms);
  // A granted answer is kept.
  platform.permission_status = -1743;
  mono += 600'000;
  EXPECT_EQ(sample()->host, "example.com");
  forget_unsettled_grants(state.grant_cache);
  platform.bundle_pid = 3;
  EXPECT_EQ(sample()->host, "example.com");
  EXPECT_EQ(asks(), switched + 3);
  // Another app in front: nothing to ask again.
  front("com.example.Editor");
  sample();
  EXPECT_FALSE(state.grant_recheck_due_ms);
}

TEST_F(FrontSamplerTest, AWaitingStopEndsTheSampleBeforeAnyBrowserIsAsked) {
  front("com.google.Chrome");
  platform.answers = {{"acTa/URL ", "https://example.com/"}};
  EXPECT_FALSE(sample_frontmost(state, platform, nullptr, mono, [] { return true; }));
  EXPECT_TRUE(platform.automation_log.empty());
  EXPECT_EQ(sample_frontmost(state, platform, nullptr, mono, [] { return false; })->host, "example.com");
}

TEST_F(FrontSamplerTest, TrustIsAskedAgainEverySixthSample) {
  front("com.example.Editor", "title");
  platform.trusted = false;
  int with_title = 0;
  for (int i = 0; i < 6; ++i) with_title += sample()->title.has_value();
  EXPECT_EQ(with_title, 5);
  EXPECT_FALSE(state.accessibility_trusted);
  EXPECT_FALSE(sample()->title);
}

TEST_F(FrontSamplerTest, ANewAppsCategoryIsStoredOnce) {
  pellakin::testing::TempDir dir;
  auto clock = std::make_shared<time::SystemClock>();
  auto opened = time::open_time_store({dir.path(), "/home/ada", "1", clock});
  ASSERT_TRUE(opened) << opened.error().display();
  platform.category = "public.app-category.developer-tools";
  front("com.example.Editor");
  ASSERT_TRUE(sample_frontmost(state, platform, opened->get(), mono));
  platform.category = "public.app-category.games";
  ASSERT_TRUE(sample_frontmost(state, platform, opened->get(), mono));
  EXPECT_EQ(time::time_db_rows(dir / "time.db", "SELECT value FROM meta WHERE key = 'app_categories'"),
            R"({"com.example.Editor":"public.app-category.developer-tools"})");
}

}  // namespace
}  // namespace pellakin::desktop::tracker
