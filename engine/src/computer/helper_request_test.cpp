#include "engine/src/computer/helper_request.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "base/testing/process_group.hpp"
#include "engine/src/computer/helper_pins.hpp"
#include "engine/src/computer/helper_test_fixture.hpp"

namespace pellakin::computer {
namespace {

using test::FakeHelper;

std::string outcome(FakeHelper& fake, std::vector<std::string> args) {
  auto reply = helper_call_args(*fake.computer, std::move(args), std::nullopt);
  return reply ? "data " + json::write(*reply) : reply.error();
}

Json reply_of(std::string_view version) { return Json{{"json", {{"version", version}, {"ok", true}, {"data", 7}}}}; }

Json error_reply(std::string_view code, std::string_view message, std::string_view retry) {
  return Json{{"json",
               {{"version", "2.0"},
                {"ok", false},
                {"error", {{"code", code}, {"message", message}, {"disposition", {{"retry", retry}}}}}}}};
}

TEST(HelperRequest, RepliesVersionsLimitsRetriesAndTexts) {
  struct Case {
    const char* name;
    Json replies;
    std::vector<std::string> args;
    bool accessibility;
    std::string expected;
    std::size_t calls;
  };
  const Json ok = reply_of("2.0");
  const std::string screen_text =
      "Screen Recording permission is missing: allow Pellakin in System Settings > Privacy & Security > Screen Recording";
  const std::vector<Case> cases = {
      {"version 1.9", Json::array({reply_of("1.9")}), {"list-apps"}, false, "unsupported computer helper output version 1.9", 1},
      {"version 2", Json::array({reply_of("2")}), {"list-apps"}, false, "unsupported computer helper output version 2", 1},
      {"version 2.0.1", Json::array({reply_of("2.0.1")}), {"list-apps"}, false, "data 7", 1},
      {"ok with exit 3", Json::array({Json{{"json", ok["json"]}, {"exit", 3}}}), {"list-apps"}, false, "data 7", 1},
      {"empty output, exit 0", Json::array({Json{{"stdout", ""}}}), {"list-apps"}, false,
       "the computer helper gave an unreadable answer (exit 0)", 1},
      {"garbage, exit 0", Json::array({Json{{"stdout", "not json"}}}), {"list-apps"}, false,
       "the computer helper gave an unreadable answer", 1},
      {"garbage, exit 2, a reason", Json::array({Json{{"stdout", "{"}, {"exit", 2}, {"stderr", "\n  bad things\n"}}}),
       {"list-apps"}, false, "bad things", 1},
      {"1 MiB exactly", Json::array({Json{{"pad_to", 1'048'576}}}), {"list-apps"}, false, "", 1},
      {"1 MiB and a byte", Json::array({Json{{"raw", 1'048'577}}}), {"list-apps"}, false,
       "the computer helper printed too much output", 1},
      {"safe error retried once", Json::array({error_reply("TIMEOUT", "slow", "safe"), ok}), {"list-apps"}, false,
       "data 7", 2},
      {"second safe error returned", Json::array({error_reply("TIMEOUT", "slow", "safe")}), {"list-apps"}, false,
       "the computer helper timed out: slow", 2},
      {"stale ref never retried", Json::array({error_reply("STALE_REF", "gone", "safe"), ok}), {"click"}, false,
       "stale ref, snapshot again", 1},
      {"wait never retried", Json::array({error_reply("TIMEOUT", "no window", "safe"), ok}), {"wait"}, false,
       "the computer helper timed out: no window", 1},
      {"screen refused", Json::array({error_reply("PERM_DENIED", "Screen capture refused", "never")}), {"snapshot"}, true,
       screen_text, 1},
      {"stale accessibility entry", Json::array({error_reply("PERM_DENIED", "AX refused", "never")}), {"snapshot"}, true,
       "The computer helper was refused Accessibility although Pellakin's own check says it is allowed: macOS keeps an "
       "old entry for Pellakin. In System Settings > Privacy & Security > Accessibility remove Pellakin with the minus "
       "button, add it again, then restart Pellakin",
       1},
      {"accessibility missing", Json::array({error_reply("PERM_DENIED", "AX refused", "never")}), {"snapshot"}, false,
       "Accessibility permission is missing: allow Pellakin in System Settings > Privacy & Security > Accessibility, "
       "then try again",
       1},
      {"unknown code", Json::array({error_reply("WEIRD", "", "never")}), {"snapshot"}, false, "WEIRD: ", 1},
      {"no usable error", Json::array({Json{{"json", {{"version", "2.1"}, {"ok", false}}}}}), {"snapshot"}, false,
       "the computer helper failed: ", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHelper fake;
    fake.system->accessibility = c.accessibility;
    fake.replies(c.replies);
    std::string got = outcome(fake, c.args);
    if (std::string(c.name) == "1 MiB exactly") {
      const std::string head = R"({"version":"2.0","ok":true,"data":")";
      EXPECT_EQ(got, "data \"" + std::string(1'048'576 - head.size() - 2, 'x') + "\"") << got.substr(0, 200);
    } else {
      EXPECT_EQ(got, c.expected);
    }
    auto calls = fake.calls();
    ASSERT_EQ(calls.size(), c.calls);
    if (calls.size() == 2) {
      EXPECT_GE(calls[1]["t"].get<double>() - calls[0]["t"].get<double>(), 0.05);
    }
  }
}

TEST(HelperRequest, TheHelperGetsOnlyItsVariablesAndTextOnStandardInput) {
  ::setenv("PK_TEST_SECRET_SETTING", "hunter2", 1);
  ::setenv("LANG", "C.UTF-8", 1);
  FakeHelper fake;
  fake.replies(Json::array({reply_of("2.0")}));
  auto reply = helper_call_args(*fake.computer, {"type", "--app=Notes"}, std::string("h\xC3\xA9llo secret text"));
  ::unsetenv("PK_TEST_SECRET_SETTING");
  ASSERT_TRUE(reply) << reply.error();
  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["argv"], Json::array({"type", "--app=Notes"}));
  EXPECT_EQ(calls[0]["stdin"], "h\xC3\xA9llo secret text");
  const std::set<std::string> allowed = {
      "HOME", "USER", "LOGNAME", "LANG", "LC_ALL", "LC_CTYPE", "TMPDIR", "__CF_USER_TEXT_ENCODING", "PATH",
      "AGENT_DESKTOP_HOME", "AGENT_DESKTOP_MACOS_HELPER_PATH", "DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY",
      "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS", "XDG_DATA_DIRS", "XDG_DATA_HOME"};
  const Json& env = calls[0]["env"];
  for (const auto& [key, value] : env.items()) EXPECT_TRUE(allowed.contains(key)) << key;
  EXPECT_EQ(env["PATH"], "/usr/bin:/bin:/usr/sbin:/sbin");
  EXPECT_EQ(env["LANG"], "C.UTF-8");
  EXPECT_EQ(env["AGENT_DESKTOP_HOME"], fake.home().string());
  EXPECT_EQ(env["AGENT_DESKTOP_MACOS_HELPER_PATH"],
            (fake.computer->setup().computer_dir / "bin/agent-desktop-macos-helper").string());
  EXPECT_FALSE(env.contains("PK_TEST_SECRET_SETTING"));
  struct stat st {};
  ASSERT_EQ(::stat(fake.home().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(HelperRequest, AStopRaisedDuringARunEndsItAndPreventsTheRetry) {
  FakeHelper fake;
  fake.replies(Json::array({Json{{"sleep", 10}, {"json", reply_of("2.0")["json"]}}}));
  std::thread stopper([&] {
    while (!std::filesystem::exists(fake.home() / "sleeping")) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    fake.computer->raise_stop_generation();
  });
  auto reply = helper_call(*fake.computer, {"snapshot"});
  stopper.join();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "stopped by the user before the action finished");
  // The helper would have slept 10 s and then left its mark; the stop killed it in its sleep.
  EXPECT_TRUE(testing::wait_gone(std::stoi(testing::read_file(fake.home() / "sleeping"))));
  EXPECT_FALSE(std::filesystem::exists(fake.home() / "slept"));
  EXPECT_EQ(fake.calls().size(), 1u);  // and no retry followed

  // A stop raised while nothing runs changes nothing for the next request.
  fake.replies(Json::array({reply_of("2.0")}));
  fake.computer->raise_stop_generation();
  EXPECT_TRUE(helper_call(*fake.computer, {"snapshot"}));
}

TEST(HelperRequest, TheBuiltLauncherHandsTheRequestToItsWorker) {
  testing::TempDir dir;
  RealComputerSetup setup;
  setup.computer_dir = dir / "computer";
  setup.bundle_binaries = std::filesystem::path(PELLAKIN_HELPERS_DIR);
  setup.pins = built_helper_pin();
  ASSERT_TRUE(setup.pins);
  RealComputer computer(std::move(setup));
  auto reply = helper_call(computer, {"frobnicate", "--app=Notes"});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "this element does not support that action: frobnicate is not available on this desktop");
}

TEST(HelperRequest, ErrorTextsByCode) {
  struct Case {
    HelperError error;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{"", "it broke", "", false}, "the computer helper failed: it broke"},
      {{"APP_NOT_FOUND", "Notes\nnow", "", false}, "app not running: Notes now"},
      {{"WINDOW_NOT_FOUND", "Main", "", false}, "window not found: Main"},
      {{"AMBIGUOUS_TARGET", "two", "", false}, "ambiguous target, snapshot again and pick one element: two"},
      {{"APP_UNRESPONSIVE", "x", "", false}, "the app is not responding"},
      {{"ELEMENT_NOT_FOUND", "x", "", false}, "unknown ref, snapshot again"},
      {{"SNAPSHOT_NOT_FOUND", "x", "", false}, "stale ref, snapshot again"},
      {{"ACTION_NOT_SUPPORTED", "press", "", false}, "this element does not support that action: press"},
      {{"POLICY_DENIED", "no", "", false}, "refused by the computer helper's safety policy: no"},
      {{"PERM_DENIED", "SCREEN", "", false},
       "Screen Recording permission is missing: allow Pellakin in System Settings > Privacy & Security > Screen "
       "Recording"},
      {{std::string(50, 'C'), "m", "", false}, std::string(40, 'C') + "\xE2\x80\xA6: m"},
  };
  for (const auto& c : cases) EXPECT_EQ(helper_error_text(c.error), c.expected) << c.error.code;
}

}  // namespace
}  // namespace pellakin::computer
