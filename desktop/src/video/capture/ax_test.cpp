#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "desktop/src/video/capture/ax.hpp"
#include "desktop/testing/scripted_ax_tree.hpp"

namespace pellakin::desktop::video::capture {
namespace {

using testing::ScriptedAxElement;
using testing::ScriptedAxTree;

const CaptureRect kAxRect{0, 0, 1000, 500};

TEST(AxLabels, LabelsAreCleanedAndFramesNormalised) {
  struct LabelCase {
    std::string text;
    std::size_t n;
    std::string expected;
  };
  for (const auto& c : std::vector<LabelCase>{{"  Save \n  file\t", 60, "Save file"},
                                              {"a\x01" "b\xc2\x80" "c", 60, "abc"}, {"a\xc2\x85" "b", 60, "a b"},
                                              {"\xc2\xa0" "Caf\xc3\xa9\xe2\x80\x83" "ok", 60, "Caf\xc3\xa9" " ok"},
                                              {std::string(100, 'x'), 60, std::string(60, 'x')},
                                              {"\xc3\xa9\xc3\xa9\xc3\xa9", 2, "\xc3\xa9\xc3\xa9"},
                                              {" \t ", 60, ""}})
    EXPECT_EQ(clean_label(c.text, c.n), c.expected) << c.text;

  struct RectCase {
    AxFrame frame;
    std::optional<AxFrame> expected;
  };
  const double nan = std::nan("");
  for (const auto& c : std::vector<RectCase>{{{100, 50, 200, 100}, AxFrame{0.1, 0.1, 0.2, 0.2}},
                                             {{-100, -50, 200, 100}, AxFrame{0, 0, 0.1, 0.1}},
                                             {{900, 400, 500, 500}, AxFrame{0.9, 0.8, 0.1, 0.2}},
                                             {{1.23456, 0, 333.33, 500}, AxFrame{0.0012, 0, 0.3333, 1}},
                                             {{2000, 0, 10, 10}, std::nullopt},
                                             {{0, 0, 0.5, 10}, std::nullopt},
                                             {{0, 0, 0, 10}, std::nullopt},
                                             {{nan, 0, 10, 10}, std::nullopt}}) {
    const auto got = normalize_rect(c.frame, kAxRect);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.frame.x << "," << c.frame.y;
    if (!got) continue;
    EXPECT_DOUBLE_EQ(got->x, c.expected->x);
    EXPECT_DOUBLE_EQ(got->y, c.expected->y);
    EXPECT_DOUBLE_EQ(got->width, c.expected->width);
    EXPECT_DOUBLE_EQ(got->height, c.expected->height);
  }
  EXPECT_FALSE(normalize_rect({0, 0, 10, 10}, {0, 0, 0, 10}));
}

TEST(AxTargets, AClickNamesTheControlItHitAndNothingPrivate) {
  struct Case {
    const char* what;
    std::function<void(ScriptedAxTree&)> build;
    std::optional<std::pair<std::string, std::string>> expected;  // name, role
  };
  const std::vector<Case> cases{
      {"text inside a button",
       [](ScriptedAxTree& t) { t.hit = t.window->add("AXButton", "Save")->add("AXStaticText", "Save"); },
       std::pair{"Save", "AXButton"}},
      {"a link labelled by its description",
       [](ScriptedAxTree& t) {
         auto link = t.window->add("AXLink", "  ");
         link->description = "Open the report";
         t.hit = link;
       },
       std::pair{"Open the report", "AXLink"}},
      {"a long label is cut",
       [](ScriptedAxTree& t) { t.hit = t.window->add("AXMenuItem", std::string(100, 'm')); },
       std::pair{std::string(60, 'm'), "AXMenuItem"}},
      {"the window background", [](ScriptedAxTree& t) { t.hit = t.window; }, std::nullopt},
      {"a plain group under a dialog",
       [](ScriptedAxTree& t) { t.hit = t.window->add("AXDialog", "")->add("AXGroup", "x"); },
       std::nullopt},
      {"a white-space label", [](ScriptedAxTree& t) { t.hit = t.window->add("AXButton", " \t "); }, std::nullopt},
      {"a secure field",
       [](ScriptedAxTree& t) { t.hit = t.window->add("AXTextField", "hunter2"); t.hit->subrole = "AXSecureTextField"; },
       std::nullopt},
      {"a secure element before the control",
       [](ScriptedAxTree& t) { t.hit = t.window->add("AXButton", "Show")->add("AXSecureTextField", "x")->add("AXStaticText", "y"); },
       std::nullopt},
      {"a control above the fourth entry",
       [](ScriptedAxTree& t) {
         t.hit = t.window->add("AXButton", "Far")->add("AXGroup", "")->add("AXGroup", "")->add("AXGroup", "")->add("AXStaticText", "x");
       },
       std::nullopt},
      {"in 1Password",
       [](ScriptedAxTree& t) {
         t.owner.app_title = "1Password";
         t.hit = t.window->add("AXButton", "Reveal");
       },
       std::nullopt},
      {"in a private browser window",
       [](ScriptedAxTree& t) {
         t.owner = {"firefox", "firefox", "Bank \xe2\x80\x94 Private Browsing", 77};
         t.hit = t.window->add("AXButton", "Log in");
       },
       std::nullopt},
      {"in a browser window whose title was not read",
       [](ScriptedAxTree& t) {
         t.owner = {"firefox", "firefox", "", 77};
         t.hit = t.window->add("AXButton", "Log in");
       },
       std::nullopt},
      {"in another program's untitled window",
       [](ScriptedAxTree& t) {
         t.owner = {"gedit", "gedit", "", 77};
         t.hit = t.window->add("AXButton", "Save");
       },
       std::pair{"Save", "AXButton"}},
      {"in this program", [](ScriptedAxTree& t) { t.owner.pid = 99; t.hit = t.window->add("AXButton", "Own"); }, std::nullopt},
      {"nothing under the point", [](ScriptedAxTree&) {}, std::nullopt},
  };
  for (const auto& c : cases) {
    ScriptedAxTree tree;
    c.build(tree);
    AxWatcher watcher;
    watcher.own_pid = 99;
    record_click_target(watcher, tree, 1234, 0.5, 0.5, kAxRect);
    if (!c.expected) {
      EXPECT_TRUE(watcher.context.targets.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(watcher.context.targets.size(), 1u) << c.what;
    EXPECT_EQ(watcher.context.targets[0].name, c.expected->first) << c.what;
    EXPECT_EQ(watcher.context.targets[0].role, c.expected->second) << c.what;
    EXPECT_EQ(watcher.context.targets[0].t, 1234u) << c.what;
  }
}

// A window of `count` static texts, each labelled `label`.
void fill_window(ScriptedAxTree& tree, int count, const std::string& label, const char* role = "AXStaticText") {
  for (int i = 0; i < count; ++i) tree.window->add(role, label, AxFrame{0, static_cast<double>(i), 10, 1});
}

TEST(AxTiers, BudgetsBoundTheWalkAndMoveTheAppBetweenTiers) {
  uint64_t now = 0;
  const RecordingClock clock = [&now] { return now; };
  {
    // 6,000 elements: the node budget ends the walk, which took no time, so the tier stays A.
    ScriptedAxTree tree;
    tree.clock = &now;
    fill_window(tree, 6000, "a long enough label");
    AxWatcher watcher;
    take_ax_sample(watcher, tree, 0, kAxRect, clock);
    ASSERT_EQ(watcher.context.samples.size(), 1u);
    EXPECT_TRUE(watcher.context.samples[0].thin);
    EXPECT_EQ(watcher.tiers["TextEdit"], kAxTierA);
    EXPECT_EQ(watcher.next_sample, 1000u);
    AxWalk walk = walk_ax_window(*tree.focused()->window, kAxTierA, clock);
    EXPECT_TRUE(walk.incomplete);
    EXPECT_FALSE(walk.time_limited);
    EXPECT_EQ(walk.records.size(), 4999u);  // the window itself was the first visit
  }
  {
    // Each element costs 10 ms: every walk runs into its time budget and the app slows down a tier.
    ScriptedAxTree tree;
    tree.clock = &now;
    tree.ms_per_read = 10;
    fill_window(tree, 100, "a long enough label");
    AxWatcher watcher;
    std::vector<AxBudget> seen;
    for (int i = 0; i < 4; ++i) {
      take_ax_sample(watcher, tree, now, kAxRect, clock);
      seen.push_back(watcher.tiers["TextEdit"]);
    }
    EXPECT_EQ(seen, (std::vector<AxBudget>{kAxTierB, kAxTierC, kAxTierD, kAxTierD}));
    // A quick walk brings it back.
    tree.ms_per_read = 0;
    take_ax_sample(watcher, tree, now, kAxRect, clock);
    EXPECT_EQ(watcher.tiers["TextEdit"], kAxTierA);
  }
  struct DurationCase {
    uint64_t ms;
    AxBudget expected;
  };
  for (const auto& c : std::vector<DurationCase>{{0, kAxTierA}, {49, kAxTierA}, {50, kAxTierB}, {149, kAxTierB},
                                                  {150, kAxTierC}, {249, kAxTierC}, {250, kAxTierD}}) {
    AxWalk walk;
    walk.duration_ms = c.ms;
    EXPECT_EQ(next_ax_tier(kAxTierA, walk), c.expected) << c.ms;
  }
  AxWalk limited;
  limited.time_limited = true;
  EXPECT_EQ(next_ax_tier({1, 2, 3}, limited), kAxTierB);
}

TEST(AxTiers, ElementsDeeperThanThirtyFourLevelsAreNeverVisited) {
  uint64_t now = 0;
  ScriptedAxTree tree;
  std::shared_ptr<ScriptedAxElement> node = tree.window;
  for (int depth = 1; depth <= 35; ++depth) node = node->add("AXGroup", "level " + std::to_string(depth), AxFrame{0, 0, 5, 5});
  const AxWalk walk = walk_ax_window(*tree.focused()->window, kAxTierA, [&] { return now; });
  EXPECT_TRUE(walk.incomplete);
  ASSERT_EQ(walk.records.size(), 34u);
  EXPECT_EQ(walk.records.back().label, "level 34");
}

TEST(AxThin, WhetherTheTextCanBeReadWithoutThePictures) {
  struct Case {
    const char* what;
    std::string app;
    std::string title;
    std::function<void(ScriptedAxTree&)> build;
    bool thin;
  };
  const std::vector<Case> cases{
      {"500 of text, 100 of buttons", "TextEdit", "Notes",
       [](ScriptedAxTree& t) {
         fill_window(t, 5, std::string(100, 't'));
         fill_window(t, 1, std::string(100, 'b'), "AXButton");
       },
       false},
      {"120 of text, 400 of buttons", "TextEdit", "Notes",
       [](ScriptedAxTree& t) {
         fill_window(t, 1, std::string(120, 't'));
         fill_window(t, 4, std::string(100, 'b'), "AXButton");
       },
       true},
      {"under 100 of content", "TextEdit", "Notes", [](ScriptedAxTree& t) { fill_window(t, 1, std::string(99, 't')); }, true},
      {"a terminal", " Terminal ", "bash", [](ScriptedAxTree& t) { fill_window(t, 5, std::string(100, 't')); }, true},
      {"a canvas document", "Safari", "Plan - Google Docs",
       [](ScriptedAxTree& t) { fill_window(t, 5, std::string(100, 't')); }, true},
      {"a filled text field", "TextEdit", "Notes",
       [](ScriptedAxTree& t) {
         fill_window(t, 5, std::string(100, 't'));
         t.window->add("AXTextField", "", AxFrame{0, 0, 10, 1})->chars = 3;
       },
       true},
      {"an unlabelled heading", "TextEdit", "Notes",
       [](ScriptedAxTree& t) {
         fill_window(t, 5, std::string(100, 't'));
         t.window->add("AXHeading", "");
       },
       true},
  };
  for (const auto& c : cases) {
    uint64_t now = 0;
    ScriptedAxTree tree;
    tree.owner.app_title = c.app;
    tree.owner.window_title = c.title;
    c.build(tree);
    AxWatcher watcher;
    take_ax_sample(watcher, tree, 0, kAxRect, [&] { return now; });
    ASSERT_EQ(watcher.context.samples.size(), 1u) << c.what;
    EXPECT_EQ(watcher.context.samples[0].thin, c.thin) << c.what;
  }
}

TEST(AxRegions, TextIsTrackedWhileItStaysAndEndsWhenItMoves) {
  uint64_t now = 0;
  const RecordingClock clock = [&now] { return now; };
  ScriptedAxTree tree;
  tree.window_frame = AxFrame{0, 0, 500, 500};
  auto label = tree.window->add("AXStaticText", "Quarterly numbers", AxFrame{100, 100, 200, 20});
  tree.window->add("AXStaticText", "short", AxFrame{100, 200, 200, 20});  // under six characters
  auto secret = tree.window->add("AXTextField", "", AxFrame{100, 300, 200, 20});
  secret->subrole = "AXSecureTextField";
  AxWatcher watcher;
  for (uint64_t t : {1000u, 2000u, 6000u}) take_ax_sample(watcher, tree, t, kAxRect, clock);
  label->frame = AxFrame{110, 100, 200, 20};  // 0.01 of the rectangle to the right
  take_ax_sample(watcher, tree, 7000, kAxRect, clock);
  tree.window.reset();  // no window: a blank sample ends what was visible
  take_ax_sample(watcher, tree, 8000, kAxRect, clock);

  const Json out = ax_context_json(watcher.context);
  EXPECT_EQ(json::write(out["regions"]),
            R"([{"from":1000,"to":7000,"role":"AXStaticText","text":"Quarterly numbers","box":{"x":0.1,"y":0.2,"w":0.2,"h":0.04}},)"
            R"({"from":1000,"to":8000,"role":"AXTextField","text":"","box":{"x":0.1,"y":0.6,"w":0.2,"h":0.04},"secure":true},)"
            R"({"from":6000,"to":8000,"role":"AXStaticText","text":"Quarterly numbers","box":{"x":0.11,"y":0.2,"w":0.2,"h":0.04}}])");
  EXPECT_EQ(json::write(out["samples"][0]), R"({"t":1000,"thin":true,"cover":0.5})");
  EXPECT_EQ(out["samples"].size(), 5u);
  EXPECT_EQ(json::write(out["samples"][4]), R"({"t":8000,"thin":true,"cover":0.0})");
  EXPECT_EQ(watcher.next_sample, 1000u);  // a blank sample looks again a second later
}

TEST(AxRegions, AFirstSampleOnlyRegionIsLeftOutUnlessSecure) {
  uint64_t now = 0;
  ScriptedAxTree tree;
  tree.window->add("AXStaticText", "Quarterly numbers", AxFrame{100, 100, 200, 20});
  tree.window->add("AXSecureTextField", "", AxFrame{100, 300, 200, 20});
  AxWatcher watcher;
  take_ax_sample(watcher, tree, 500, kAxRect, [&] { return now; });
  ASSERT_EQ(watcher.context.regions.size(), 2u);
  EXPECT_EQ(watcher.context.regions[0].from, 500u);
  EXPECT_EQ(watcher.context.regions[0].to, 500u);
  EXPECT_EQ(json::write(ax_context_json(watcher.context)["regions"]),
            R"([{"from":500,"to":501,"role":"AXSecureTextField","text":"","box":{"x":0.1,"y":0.6,"w":0.2,"h":0.04},"secure":true}])");
}

TEST(AxWatcherLoop, ClicksAreHandledOnceAndAPauseLooksAtNothing) {
  uint64_t now = 0;
  auto log = std::make_shared<RecordingLog>();
  log->rect = kAxRect;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  ScriptedAxTree tree;
  tree.hit = tree.window->add("AXButton", "Save");
  int passes = 0;
  const AxSleep sleep = [&](std::chrono::milliseconds ms) {
    now += static_cast<uint64_t>(ms.count());
    ++passes;
    std::lock_guard lock(log->mutex);
    if (passes == 2) log->events.push_back({.kind = LogEvent::Kind::click, .t = 60, .x = 0.5, .y = 0.5, .button = "left"});
    if (passes == 5) log->events.push_back({.kind = LogEvent::Kind::key, .t = 200});
    if (passes == 30) log->paused_at = now;  // paused from 1500 ms to 4500 ms
    if (passes == 40) log->events.push_back({.kind = LogEvent::Kind::click, .t = 1500, .x = 0.1, .y = 0.1, .button = "left"});
    if (passes == 90) {
      log->paused_ms += now - *log->paused_at;
      log->paused_at.reset();
    }
    if (passes == 115) stop->store(true);
  };
  const AxContext ax = inspect_focused_window(log, [&] { return now; }, stop, tree, sleep);
  EXPECT_EQ(tree.hits_asked, 2);
  ASSERT_EQ(ax.targets.size(), 2u);
  EXPECT_EQ(ax.targets[0].t, 60u);
  EXPECT_EQ(ax.targets[1].t, 1500u);
  std::vector<uint64_t> times;
  for (const auto& s : ax.samples) times.push_back(s.t);
  // Samples every second (quick walks); none during the pause; times go on from where it began.
  EXPECT_EQ(times, (std::vector<uint64_t>{50, 1050, 1500, 2500}));

  auto stopped = std::make_shared<std::atomic<bool>>(true);
  const AxContext none = inspect_focused_window(log, [&] { return now; }, stopped, tree, sleep);
  EXPECT_TRUE(none.samples.empty());
}

}  // namespace
}  // namespace pellakin::desktop::video::capture
