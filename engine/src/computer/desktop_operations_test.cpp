// The backend's desktop operations against the scripted helper and a recording desktop layer:
// what goes on the helper's command line, how replies are read, and the mouse event sequences.
#include <gtest/gtest.h>

#include "engine/src/computer/accessibility_snapshot.hpp"
#include "engine/src/computer/desktop_readers.hpp"
#include "engine/src/computer/helper_test_fixture.hpp"
#include "engine/src/computer/key_input.hpp"

namespace pellakin::computer {
namespace {

using platform::MouseEvent;
using test::FakeHelper;

Json data_reply(Json data) { return Json{{"json", {{"version", "2.0"}, {"ok", true}, {"data", std::move(data)}}}}; }

Json refusal_reply(std::string_view code, std::string_view message, std::string_view delivery = "") {
  Json disposition = {{"retry", "never"}};
  if (!delivery.empty()) disposition["delivery"] = delivery;
  return Json{{"json",
               {{"version", "2.0"},
                {"ok", false},
                {"error", {{"code", code}, {"message", message}, {"disposition", disposition}}}}}};
}

std::vector<std::string> call_argv(const Json& call) { return call["argv"].get<std::vector<std::string>>(); }

class KeyEventRecorder : public platform::KeyboardPoster {
 public:
  Status type_text(std::string_view text, const std::function<bool()>&) override {
    typed.emplace_back(text);
    return {};
  }
  Status press_key(uint16_t code, uint64_t flags) override {
    pressed.emplace_back(code, flags);
    return {};
  }
  std::vector<std::string> typed;
  std::vector<std::pair<uint16_t, uint64_t>> pressed;
};

TEST(KeyInput, CombosAreNormalisedForTheHelperOrRefused) {
  const std::vector<std::pair<std::string, std::string>> sent = {
      {"Cmd + Shift + T", "cmd+shift+t"}, {"option+enter", "alt+return"}, {"Command+Esc", "cmd+escape"},
      {"ctrl+backspace", "ctrl+delete"},  {"cmd+1", "cmd+1"}};
  for (const auto& [combo, normalised] : sent) {
    FakeHelper fake;
    fake.replies(Json::array({data_reply(nullptr)}));
    ASSERT_TRUE(fake.computer->helper_press(combo)) << combo;
    ASSERT_EQ(fake.calls().size(), 1u);
    EXPECT_EQ(call_argv(fake.calls()[0]), (std::vector<std::string>{"press", normalised})) << combo;
  }
  for (const char* combo : {"cmd+", "a+b+c+d+e+f", "cmd+,", "", "cmd++a", "cmd+é"}) {
    FakeHelper fake;
    EXPECT_EQ(fake.computer->helper_press(combo).error(), "invalid key combo") << combo;
    EXPECT_TRUE(fake.calls().empty());
  }
}

TEST(KeyInput, TheKeymapDecidesWhoPressesALetter) {
  FakeHelper fake;
  auto keyboard = std::make_shared<KeyEventRecorder>();
  // A layout read that gives too few keys is no map: the press goes to the helper, and the next
  // press reads again.
  std::string short_map, azerty = "12\ta\n0\tq\n";
  for (int i = 0; i < 19; ++i) short_map += std::to_string(20 + i) + "\t" + std::string(1, static_cast<char>('A' + i)) + "\n";
  for (int i = 0; i < 19; ++i) azerty += std::to_string(50 + i) + "\t" + std::string(1, static_cast<char>('A' + i)) + "\n";
  auto script = [&](const std::string& name, const std::string& lines) {
    return fake.dir.write(name, "#!/bin/sh\necho run >> \"$0.runs\"\nprintf '%s' '" + lines + "'\n", 0755).string();
  };
  RealComputerSetup setup;
  setup.keyboard = keyboard;
  setup.keymap_command = {script("short", short_map)};
  FakeHelper short_fake(setup);
  short_fake.replies(Json::array({data_reply(nullptr)}));
  ASSERT_TRUE(short_fake.computer->helper_press("cmd+a"));
  ASSERT_TRUE(short_fake.computer->helper_press("cmd+a"));
  EXPECT_EQ(short_fake.calls().size(), 2u);
  EXPECT_EQ(testing::read_file(fake.dir / "short.runs"), "run\nrun\n");
  EXPECT_TRUE(keyboard->pressed.empty());

  setup.keymap_command = {script("azerty", azerty)};
  FakeHelper moved(setup);
  moved.replies(Json::array({data_reply(nullptr)}));
  moved.system->front = platform::FrontApp{"Notes", std::nullopt, 4242};
  ASSERT_TRUE(moved.computer->helper_press("cmd+a"));
  ASSERT_TRUE(moved.computer->helper_press("shift+q"));  // q is on 0, not its ANSI 12: pressed here too
  EXPECT_EQ(keyboard->pressed, (std::vector<std::pair<uint16_t, uint64_t>>{{12, platform::kCmdFlag}, {0, platform::kShiftFlag}}));
  ASSERT_TRUE(moved.computer->helper_press("cmd+s"));  // not in the map: the helper
  EXPECT_EQ(moved.calls().size(), 1u);
  EXPECT_EQ(testing::read_file(fake.dir / "azerty.runs"), "run\n");  // read once, kept

  moved.system->front = platform::FrontApp{"Pellakin", std::nullopt, ::getpid()};
  EXPECT_EQ(moved.computer->helper_press("cmd+a").error(),
            "Pellakin is in front: computer_open the target app first, then retry");
  moved.system->front.reset();
  EXPECT_EQ(moved.computer->helper_press("cmd+a").error(), "cannot tell which app is in front, so the key was not pressed");
  EXPECT_EQ(keyboard->pressed.size(), 2u);
}

TEST(KeyInput, KeymapLines) {
  std::string lines = "+5\ta\r\n128\tb\n3\tab\nx\tc\nno tab\n6\tz\n7\ta\n";
  for (int i = 0; i < 18; ++i) lines += std::to_string(20 + i) + "\t" + std::string(1, static_cast<char>('A' + i)) + "\n";
  auto map = parse_keymap_output(lines);
  ASSERT_TRUE(map);
  EXPECT_EQ(map->size(), 20u);
  EXPECT_EQ(map->at(U'a'), 5);  // the first line for a character holds
  EXPECT_EQ(map->count(U'b'), 0u);
  EXPECT_FALSE(parse_keymap_output("1\ta\n"));
}

TEST(KeyInput, TypingRefusesSecureFieldsAndFallsBackToKeyEventsOnlyWhenNothingWasTyped) {
  const Json secure = {{"ref_id", "@w1:e2"}, {"role", "securetextfield"}, {"name", "Password"}};
  const Json field = {{"ref_id", "@w1:e3"}, {"role", "textfield"}, {"name", "Message"}, {"value", "old"},
                      {"bounds", {{"x", 1}, {"y", 2}, {"width", 30}, {"height", 10}}}};
  Json changed = field;
  changed["value"] = "old and new";
  const Json unconfirmed = refusal_reply("ACTION_FAILED", "Post-action state does not match the requested change");
  struct Case {
    const char* name;
    Json replies;
    std::string outcome;
    std::vector<std::string> typed;
  };
  const std::vector<Case> cases = {
      {"secure field", Json::array({data_reply({{"matches", {field, secure}}})}), "secure field: typing is refused", {}},
      {"no focus", Json::array({data_reply({{"matches", Json::array()}})}), "no element has keyboard focus to type into", {}},
      {"typed", Json::array({data_reply({{"matches", {field}}}), data_reply(nullptr)}), "ok", {}},
      {"unchanged field", Json::array({data_reply({{"matches", {field}}}), unconfirmed, data_reply({{"matches", {field}}})}),
       "ok", {"héllo"}},
      {"changed field", Json::array({data_reply({{"matches", {field}}}), unconfirmed, data_reply({{"matches", {changed}}})}),
       "ACTION_FAILED: Post-action state does not match the requested change; the field changed, so the text was not "
       "typed again: read it before retrying",
       {}},
      {"not editable",
       Json::array({data_reply({{"matches", {field}}}), refusal_reply("ACTION_NOT_SUPPORTED", "not editable", "not_delivered")}),
       "ok", {"héllo"}},
  };
  for (const auto& c : cases) {
    auto keyboard = std::make_shared<KeyEventRecorder>();
    RealComputerSetup setup;
    setup.keyboard = keyboard;
    FakeHelper fake(setup);
    fake.system->front = platform::FrontApp{"Notes", std::string("com.notes"), 4242};
    fake.replies(c.replies);
    auto typed = fake.computer->helper_type("héllo");
    EXPECT_EQ(typed ? "ok" : typed.error(), c.outcome) << c.name;
    EXPECT_EQ(keyboard->typed, c.typed) << c.name;
    auto calls = fake.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(call_argv(calls[0]), (std::vector<std::string>{"find", "--app=Notes", "--state", "focused=true", "--limit=10"}));
    for (const auto& call : calls) {
      if (call_argv(call)[0] == "type") {
        EXPECT_EQ(call_argv(call), (std::vector<std::string>{"type", "@w1:e3", "--stdin"}));
        EXPECT_EQ(call["stdin"], "héllo");
      }
    }
    if (std::string(c.name) == "secure field") {
      EXPECT_EQ(calls.size(), 1u);
    }
  }
}

TEST(AccessibilitySnapshot, RepliesAreReadWithinTheirLimits) {
  auto element = [](int n, Json children = Json::array()) {
    return Json{{"ref_id", "@w1:e" + std::to_string(n)}, {"role", "statictext"}, {"name", "n" + std::to_string(n)},
                {"children", std::move(children)}};
  };
  Json wide = Json::array();
  for (int i = 1; i <= 5001; ++i) wide.push_back(element(i));
  Snapshot many = read_snapshot_reply({{"tree", {{"role", "group"}, {"children", wide}}}}, false);
  EXPECT_TRUE(many.truncated);
  EXPECT_EQ(many.nodes.size(), 5000u);

  Json deep = element(66);
  for (int i = 65; i >= 1; --i) deep = element(i, Json::array({deep}));
  Snapshot tall = read_snapshot_reply({{"tree", deep}}, false);
  EXPECT_TRUE(tall.truncated);
  EXPECT_EQ(tall.nodes.size(), 65u);  // depths 0 to 64

  Json group = {{"ref_id", "@w1:e1"}, {"role", "group"}, {"children", {element(2)}}};
  Snapshot shown = read_snapshot_reply(
      {{"complete", false}, {"app", {{"name", "Notes"}}}, {"window", {{"title", "Inbox"}}}, {"tree", group}}, false);
  EXPECT_TRUE(shown.truncated);
  EXPECT_EQ(shown.app, "Notes");
  EXPECT_EQ(shown.window, "Inbox");
  ASSERT_EQ(shown.nodes.size(), 1u);  // the nameless group is not listed, its child is
  EXPECT_EQ(shown.nodes[0].ref_id, "@w1:e2");
  EXPECT_FALSE(read_snapshot_reply(Json::array(), false).truncated);
}

TEST(AccessibilitySnapshot, WindowsAreSentByIdOrFoundByTitle) {
  struct Case {
    std::string window;
    std::string outcome;
    std::vector<std::string> argv;
  };
  const Json windows = data_reply({{"windows", {{{"id", "w-7"}, {"title", "Inbox (3)"}}}}});
  const Json tree = data_reply({{"tree", {{"ref_id", "@w7:e1"}, {"role", "button"}, {"name", "Send"}}}});
  const std::vector<Case> cases = {
      {"w-12", "ok", {"snapshot", "--compact", "--include-bounds", "--app=Mail", "--window-id=w-12"}},
      {" inbox ", "ok", {"snapshot", "--compact", "--include-bounds", "--app=Mail", "--window-id=w-7"}},
      {"w-1a", "window not found: w-1a", {}},
      {"outbox", "window not found: outbox", {}},
      {"  ", "ok", {"snapshot", "--compact", "--include-bounds", "--app=Mail"}},
  };
  for (const auto& c : cases) {
    FakeHelper fake;
    const bool lists = !(c.window == "w-12" || c.window == "  ");
    fake.replies(lists ? Json::array({windows, tree}) : Json::array({tree}));
    auto snap = fake.computer->helper_snapshot({std::string("Mail"), c.window, std::nullopt, false});
    EXPECT_EQ(snap ? "ok" : snap.error(), c.outcome) << c.window;
    auto calls = fake.calls();
    if (!c.argv.empty()) {
      EXPECT_EQ(call_argv(calls.back()), c.argv) << c.window;
    }
    if (!lists) {
      EXPECT_EQ(calls.size(), 1u);  // no window list asked
    }
  }
  FakeHelper fake;
  EXPECT_EQ(fake.computer->helper_snapshot({std::nullopt, std::nullopt, std::string("e5"), false}).error(),
            "unknown ref, snapshot again");
  EXPECT_TRUE(fake.calls().empty());
}

TEST(AccessibilitySnapshot, TheFocusedElementPrefersSecureFieldsThenTextEntry) {
  const Json button = {{"ref_id", "@w1:e1"}, {"role", "button"}, {"name", "Go"}};
  const Json text = {{"ref_id", "@w1:e2"}, {"role", "textfield"}, {"name", "Query"}};
  const Json secret = {{"ref_id", "@w1:e3"}, {"role", "textfield"}, {"name", "API token"}};
  EXPECT_EQ(pick_focused_element({{"matches", {text, secret}}})->ref_id, "@w1:e3");
  EXPECT_EQ(pick_focused_element({{"matches", {button, text}}})->ref_id, "@w1:e2");
  EXPECT_EQ(pick_focused_element({{"matches", Json::array()}, {"match", button}})->ref_id, "@w1:e1");
  EXPECT_FALSE(pick_focused_element({{"matches", {{{"role", "button"}}}}}));
  EXPECT_FALSE(pick_focused_element(Json::array({button})));
}

TEST(MouseActions, EventSequences) {
  auto run = [](MouseAction action, std::optional<platform::MousePoint> pointer, std::vector<MouseEvent>* events) {
    FakeHelper fake;
    fake.system->accessibility = true;
    fake.system->pointer = pointer;
    auto stop = std::make_shared<std::atomic<bool>>(false);
    fake.system->stop_flag = stop;
    fake.system->stop_after_drags = action.kind == MouseAction::Kind::drag ? 4 : 0;
    auto done = fake.computer->mouse_action(action, stop);
    *events = fake.system->events;
    return done ? std::string("ok") : done.error();
  };
  auto of_kind = [](const std::vector<MouseEvent>& events, MouseEvent::Kind kind) {
    std::vector<MouseEvent> out;
    for (const auto& e : events) {
      if (e.kind == kind) out.push_back(e);
    }
    return out;
  };
  std::vector<MouseEvent> events;
  MouseAction click;
  click.x = 100;
  click.y = 50;
  click.first = 0;
  ASSERT_EQ(run(click, platform::MousePoint{100, 50}, &events), "ok");
  EXPECT_EQ(of_kind(events, MouseEvent::Kind::move).size(), 1u);  // already there: one move
  ASSERT_EQ(of_kind(events, MouseEvent::Kind::down).size(), 1u);

  click.first = 5;
  click.button = 1;
  click.modifiers = {"shift", "cmd"};
  ASSERT_EQ(run(click, platform::MousePoint{0, 0}, &events), "ok");
  EXPECT_EQ(of_kind(events, MouseEvent::Kind::move).size(), 8u);
  auto downs = of_kind(events, MouseEvent::Kind::down), ups = of_kind(events, MouseEvent::Kind::up);
  ASSERT_EQ(downs.size(), 3u);
  ASSERT_EQ(ups.size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(downs[i].click_count, i + 1);
    EXPECT_EQ(downs[i].button, 1);
    EXPECT_EQ(downs[i].flags, platform::kShiftFlag | platform::kCmdFlag);
  }

  MouseAction scroll;
  scroll.kind = MouseAction::Kind::scroll;
  scroll.x = 10;
  scroll.y = 10;
  scroll.second = -3;
  ASSERT_EQ(run(scroll, std::nullopt, &events), "ok");
  auto steps = of_kind(events, MouseEvent::Kind::scroll);
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[0].vertical, -40);
  EXPECT_EQ(steps[0].horizontal, 0);
  scroll.first = 250;
  scroll.second = 0;
  ASSERT_EQ(run(scroll, std::nullopt, &events), "ok");
  EXPECT_EQ(of_kind(events, MouseEvent::Kind::scroll).size(), 100u);

  MouseAction drag;
  drag.kind = MouseAction::Kind::drag;
  drag.x = 0;
  drag.y = 0;
  drag.first = 120;
  drag.second = 240;
  EXPECT_EQ(run(drag, platform::MousePoint{0, 0}, &events), "stopped by the user before the mouse action finished");
  auto drags = of_kind(events, MouseEvent::Kind::drag);
  ASSERT_EQ(drags.size(), 4u);
  EXPECT_EQ(events.back().kind, MouseEvent::Kind::up);  // the button is let go where the drag stopped
  EXPECT_EQ(events.back().point, drags.back().point);
  EXPECT_EQ(drags.back().point, (platform::MousePoint{40, 80}));

  MouseAction moved;
  moved.kind = MouseAction::Kind::move;
  moved.modifiers = {"cmd"};
  EXPECT_EQ(run(moved, std::nullopt, &events), "modifiers work only with clicks and scroll");
  click.modifiers = {"Shift"};
  EXPECT_EQ(run(click, std::nullopt, &events), "unknown modifier Shift: use shift, cmd, alt or ctrl");
  EXPECT_TRUE(events.empty());

  FakeHelper fake;
  EXPECT_EQ(fake.computer->mouse_action(MouseAction{}, nullptr).error(),
            "Pellakin needs Accessibility permission to move the mouse (System Settings > Privacy & Security > "
            "Accessibility)");
  fake.system->accessibility = true;
  EXPECT_EQ(fake.computer->click_element_by_mouse("@w1:e1", Bounds{5, 5, 0, 10}, nullptr).error(),
            "the element's position is unknown: take a screenshot and use computer_mouse");
  EXPECT_EQ(fake.computer->click_element_by_mouse("e1", Bounds{5, 5, 10, 10}, nullptr).error(),
            "unknown ref, snapshot again");
  ASSERT_TRUE(fake.computer->click_element_by_mouse("@w1:e1", Bounds{10, 20, 31, 41}, nullptr));
  EXPECT_EQ(fake.system->events.back().point, (platform::MousePoint{25, 40}));
}

TEST(DesktopReaders, WindowsOfTheSystemListAsComputerUseShowsThem) {
  const pid_t own = ::getpid();
  const platform::FrontApp front{"Safari", std::string("com.apple.Safari"), 77};
  auto window = [](std::string owner, std::string title, pid_t pid, int32_t layer, double alpha = 1.0, int32_t w = 100) {
    return platform::SystemWindow{std::move(owner), std::move(title), 0, 0, w, 50, alpha, pid, layer};
  };
  FakeHelper fake;
  fake.system->front = front;
  fake.system->windows = std::vector<platform::SystemWindow>{
      window("Window Server", "Menubar", 1, 24), window("pellakin", "Pellakin cursor", own, 0),
      window("pellakin", "", own, 26),           window("pellakin", "Settings", own, 0),
      window("Safari", "One", 77, 0),            window("Safari", "Two", 77, 0),
      window("Ghost", "Faded", 5, 0, 0.0),       window("Thin", "Line", 6, 0, 1.0, 2)};
  auto shown = fake.computer->list_screen_windows();
  ASSERT_TRUE(shown);
  std::vector<std::string> names;
  for (const auto& w : *shown) names.push_back(w.app_name + "/" + w.title + (w.focused ? "*" : ""));
  EXPECT_EQ(names, (std::vector<std::string>{"Safari/Menubar", "Pellakin/Settings", "Safari/One*", "Safari/Two"}));

  auto raised = fake.computer->raised_windows();
  ASSERT_TRUE(raised);
  ASSERT_EQ(raised->size(), 1u);
  EXPECT_EQ(raised->front().layer, 24);

  auto front_window = fake.computer->front_window();
  ASSERT_TRUE(front_window);
  EXPECT_EQ(front_window->title, "One");
  EXPECT_EQ(front_window->bundle_id, "com.apple.Safari");
  auto frame = fake.computer->app_window_frame("safari");
  ASSERT_TRUE(frame && *frame);

  // Without a front app the helper's one focused window that is not an overlay answers.
  fake.system->front.reset();
  fake.replies(Json::array({data_reply({{"count", 2},
                                      {"windows",
                                       {{{"app_name", "Pellakin"}, {"title", "Pellakin cursor"}, {"is_focused", true}},
                                        {{"app", "Mail"}, {"name", "Inbox"}, {"focused", true}}}}})}));
  front_window = fake.computer->front_window();
  ASSERT_TRUE(front_window) << front_window.error();
  EXPECT_EQ(front_window->app_name, "Mail");
  EXPECT_EQ(front_window->title, "Inbox");
  EXPECT_EQ(fake.computer->window_titles(std::string(201, 'x')).error(), "invalid name");
}

TEST(DesktopReaders, BrowserPagesOnlyWhenEveryStepIsSure) {
  auto pages = [](std::optional<std::string> bundle, Json reply, std::size_t* calls) {
    FakeHelper fake;
    fake.system->front = platform::FrontApp{"Firefox", std::move(bundle), 31};
    fake.replies(Json::array({std::move(reply)}));
    auto out = fake.computer->read_browser_pages();
    *calls = fake.calls().size();
    if (*calls > 0) {
      EXPECT_EQ(call_argv(fake.calls()[0]), (std::vector<std::string>{"browser-pages", "--app=Firefox"}));
    }
    return out ? json::write(Json(out->hosts)) : std::string("none");
  };
  auto data = [](Json titles, Json urls) {
    return data_reply({{"focused_title", "Docs - Mozilla Firefox"}, {"titles", std::move(titles)}, {"urls", std::move(urls)}});
  };
  std::size_t calls = 0;
  EXPECT_EQ(pages("firefox", data({"Docs - Mozilla Firefox", "Mail"}, {"https://Docs.Example.org./a", "http://x.y:8080"}), &calls),
            R"(["docs.example.org","x.y"])");
  // The focused title also begins another window's title: not told apart, so nothing.
  EXPECT_EQ(pages("firefox", data({"Docs - Mozilla Firefox", "Docs - Mozilla Firefox (2)"}, {"https://a.b"}), &calls), "none");
  // One address without a host spoils them all.
  EXPECT_EQ(pages("chromium", data({"Docs - Mozilla Firefox"}, {"https://a.b", "about:blank"}), &calls), "none");
  EXPECT_EQ(pages("firefox", refusal_reply("ELEMENT_NOT_FOUND", "too many"), &calls), "none");
  EXPECT_EQ(pages("org.gnome.Nautilus", data({"x"}, {"https://a.b"}), &calls), "none");
  EXPECT_EQ(calls, 0u);  // not a browser: the helper is not asked
}

TEST(DesktopReaders, AppsAndDisplaysFromTheHelper) {
  FakeHelper fake;
  fake.replies(Json::array(
      {data_reply({{"apps", {{{"app_name", "Mail"}, {"bundle_id", ""}}, {{"name", "Notes"}, {"bundle_id", "org.notes"}}}}}),
       data_reply(Json::array({{{"id", 1}, {"bounds", {0, 0, 1280, 900}}, {"is_primary", true}}, {{"id", 2}}}))}));
  auto apps = fake.computer->helper_list_apps();
  ASSERT_TRUE(apps);
  ASSERT_EQ(apps->size(), 2u);
  EXPECT_EQ((*apps)[0].name, "Mail");
  EXPECT_FALSE((*apps)[0].bundle_id);
  EXPECT_EQ((*apps)[1].bundle_id, "org.notes");
  auto displays = fake.computer->helper_list_displays();
  ASSERT_TRUE(displays);
  ASSERT_EQ(displays->size(), 1u);
  EXPECT_TRUE(displays->front().is_primary);
}

TEST(ElementActions, ArgumentsSentAndRefusalsWorded) {
  struct Case {
    const char* name;
    std::function<Status(RealComputer&)> action;
    Json reply;
    std::string outcome;
    std::vector<std::string> argv;  // empty: no helper run
  };
  const StopFlag no_stop;
  const std::vector<Case> cases = {
      {"scroll 0", [](RealComputer& c) { return c.helper_scroll("@w1:e1", "down", 0); }, data_reply(nullptr), "ok",
       {"scroll", "@w1:e1", "--direction=down", "--amount=1"}},
      {"scroll 250", [](RealComputer& c) { return c.helper_scroll("@w1:e1", "left", 250); }, data_reply(nullptr), "ok",
       {"scroll", "@w1:e1", "--direction=left", "--amount=100"}},
      {"scroll Up", [](RealComputer& c) { return c.helper_scroll("@w1:e1", "Up", 1); }, data_reply(nullptr),
       "direction must be up, down, left or right", {}},
      {"set value", [](RealComputer& c) { return c.helper_set_value("@w1:e1", "new text"); }, data_reply(nullptr), "ok",
       {"set-value", "@w1:e1", "--stdin"}},
      {"click undelivered",
       [](RealComputer& c) { return c.helper_click("@w1:e4"); },
       refusal_reply("ACTION_NOT_SUPPORTED", "statictext \"Goodbye\" offers no click", "not_delivered"),
       "this element has no click action: statictext \"Goodbye\" offers no click", {"click", "@w1:e4"}},
      {"click refused after delivery", [](RealComputer& c) { return c.helper_click("@w1:e4"); },
       refusal_reply("ACTION_NOT_SUPPORTED", "no"), "this element does not support that action: no", {"click", "@w1:e4"}},
      {"click not a ref", [](RealComputer& c) { return c.helper_click("e4"); }, data_reply(nullptr),
       "unknown ref, snapshot again", {}},
  };
  for (const auto& c : cases) {
    FakeHelper fake;
    fake.replies(Json::array({c.reply}));
    auto done = c.action(*fake.computer);
    EXPECT_EQ(done ? "ok" : done.error(), c.outcome) << c.name;
    auto calls = fake.calls();
    if (c.argv.empty()) {
      EXPECT_TRUE(calls.empty()) << c.name;
    } else {
      ASSERT_EQ(calls.size(), 1u) << c.name;
      EXPECT_EQ(call_argv(calls[0]), c.argv) << c.name;
    }
  }
  FakeHelper fake;
  fake.replies(Json::array({data_reply(nullptr)}));
  ASSERT_TRUE(fake.computer->helper_set_value("@w1:e1", "new text"));
  EXPECT_EQ(fake.calls()[0]["stdin"], "new text");
}

TEST(ElementActions, WaitsHoldTheirTimeOutAndATimeOutIsNoFailure) {
  FakeHelper fake;
  fake.replies(Json::array({refusal_reply("TIMEOUT", "not there"), data_reply(nullptr), refusal_reply("APP_NOT_FOUND", "Mail")}));
  EXPECT_EQ(fake.computer->helper_wait({false, std::nullopt, "Done", 0}, nullptr), false);
  EXPECT_EQ(fake.computer->helper_wait({true, std::string("Mail"), "Inbox", 60000}, nullptr), true);
  EXPECT_EQ(fake.computer->helper_wait({true, std::nullopt, "Inbox", 10}, nullptr).error(), "app not running: Mail");
  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(call_argv(calls[0]), (std::vector<std::string>{"wait", "--text=Done", "--timeout=1"}));
  EXPECT_EQ(call_argv(calls[1]), (std::vector<std::string>{"wait", "--window=Inbox", "--app=Mail", "--timeout=10000"}));
  EXPECT_EQ(fake.computer->helper_wait({true, std::nullopt, " ", 10}, nullptr).error(), "invalid name");
}

// The front app stays one app, and the engine's stop arrives while opening waits for it.
class StopWhileOpening : public test::RecordingSystem {
 public:
  Result<platform::FrontApp> front_app() override {
    if (++reads == 2 && computer) computer->raise_stop_generation();
    return platform::FrontApp{"Finder", std::nullopt, 99};
  }
  RealComputer* computer = nullptr;
  int reads = 0;
};

TEST(ElementActions, OpeningAnAppThatStaysBehindOrIsStopped) {
  for (bool stop : {true, false}) {
    auto system = std::make_shared<StopWhileOpening>();
    RealComputerSetup setup;
    setup.system = system;
    setup.tools.open = "/bin/true";
    FakeHelper fake(setup);
    if (stop) system->computer = fake.computer.get();
    auto opened = fake.computer->open_app("Mail.app");
    // A stop is answered as a stop, not as an app that came to the front.
    EXPECT_EQ(opened.error(), stop ? "stopped by the user before the action finished"
                                   : "Mail.app was opened but did not come to the front: Finder is still in front");
  }
  RealComputerSetup setup;
  setup.tools.open = "/bin/false";
  FakeHelper failing(setup);
  EXPECT_EQ(failing.computer->open_app("Mail").error(), "could not open the app Mail");
  EXPECT_EQ(failing.computer->open_url("https://example.org").error(), "could not open the URL");
}

}  // namespace
}  // namespace pellakin::computer
