// The commands before a recording through the scripted program, called by the video page: the
// capture permissions, their reset through a scripted reset program, and the sources under a
// virtual X display with openbox and a helper's windows.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "base/fs/files.hpp"
#include "base/testing/eventually.hpp"
#include "base/testing/temp_dir.hpp"
#include "desktop/testing/desktop_session.hpp"
#include "desktop/testing/scripted_app.hpp"

namespace pellakin::desktop {
namespace {

using pellakin::testing::TempDir;
using testing::ScriptedApp;

using EnvList = std::vector<std::pair<std::string, std::string>>;
const char* kCaptureEditor = "https://app.corvessa.com/dashboard/talk/video/x";

Json capture_call(ScriptedApp& app, const char* command, Json args = Json::object()) {
  return app.request({{"op", "invoke"}, {"window", "main"}, {"url", kCaptureEditor}, {"command", command}, {"args", args}});
}

std::string capture_error(const Json& answer) { return answer.value("error", "(no error) " + answer.dump()); }

EnvList without_display() {
  return {{"CORVESSA_SERVICE_URL", "http://127.0.0.1:9/"}, {"DISPLAY", ""}, {"PULSE_SERVER", "unix:/nonexistent/pulse"}};
}

TEST(CapturePermissionsCommand, FiveStatesFromTheLiveReadings) {
  TempDir home;
  ScriptedApp app(home.path(), {"--hidden"}, without_display());
  const auto answer = capture_call(app, "video_capture_permissions", {{"ask", false}});
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  const auto& v = answer["value"];
  EXPECT_EQ(v["supported"], true);
  EXPECT_EQ(v["storeRead"], false);
  EXPECT_EQ(v["screen"], false);
  std::vector<std::string> keys;
  for (const auto& [k, x] : v["states"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"screen", "accessibility", "input", "microphone", "camera"}));
  EXPECT_EQ(v["states"]["screen"], "denied");  // no X display
  EXPECT_EQ(v["states"]["input"], "denied");
  EXPECT_EQ(v["states"]["microphone"], "unknown");  // no sound server
  if (std::filesystem::exists("/dev/video0")) {
    EXPECT_NE(v["states"]["camera"], "notAsked");
  } else {
    EXPECT_EQ(v["states"]["camera"], "notAsked");
  }
  // `ask` is required and must be a boolean.
  EXPECT_EQ(capture_call(app, "video_capture_permissions")["ok"], false);
  EXPECT_EQ(capture_call(app, "video_capture_permissions", {{"ask", "yes"}})["ok"], false);
}

TEST(CapturePermissionsCommand, ResetsRunInOrderAndStopAtTheFirstFailure) {
  TempDir home;
  const auto log = home.path() / "resets.log";
  const auto program = home.path() / "reset-program";
  {
    std::ofstream script(program);
    script << "#!/bin/sh\necho \"$*\" >> '" << log.string() << "'\n"
           << "if [ -n \"$CORVESSA_SERVICE_URL\" ]; then echo leaked >> '" << log.string() << "'; fi\n"
           << "if [ \"$2\" = Microphone ]; then printf '  boom \\n' >&2; echo ignored; exit 3; fi\n";
  }
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  auto env = without_display();
  env.emplace_back("CORVESSA_TEST_RESET_PROGRAM", program.string());
  ScriptedApp app(home.path(), {"--hidden"}, env);
  auto reset = [&](Json keys) { return capture_call(app, "video_capture_reset_permissions", {{"keys", keys}}); };
  auto logged = [&] { return fs::read_file(log).value_or(""); };

  // Every key is checked first: nothing runs.
  EXPECT_EQ(capture_error(reset({"screen", "bogus"})), "Unknown permission: bogus");
  EXPECT_EQ(reset(Json::array())["value"], Json({{"ok", true}}));
  EXPECT_EQ(logged(), "");

  const auto camera = reset({"camera"});
  EXPECT_EQ(camera["value"], Json({{"ok", true}})) << camera.dump();
  EXPECT_EQ(logged(), "reset Camera app.corvessa.desktop\n");

  EXPECT_EQ(capture_error(reset({"screen", "microphone", "camera"})), "Could not reset Microphone: boom");
  EXPECT_EQ(logged(),
            "reset Camera app.corvessa.desktop\n"
            "reset ScreenCapture app.corvessa.desktop\n"
            "reset Microphone app.corvessa.desktop\n");
}

TEST(CapturePermissionsCommand, WithoutTheSystemResetProgramResetsAreNotSupported) {
  if (std::filesystem::exists("/usr/bin/tccutil")) GTEST_SKIP() << "this system has a reset program";
  TempDir home;
  ScriptedApp app(home.path(), {"--hidden"}, without_display());
  const auto reset = capture_call(app, "video_capture_reset_permissions", {{"keys", {"camera"}}});
  EXPECT_EQ(reset["value"], Json({{"ok", false}, {"supported", false}})) << reset.dump();
  // The keys are still checked first.
  EXPECT_EQ(capture_error(capture_call(app, "video_capture_reset_permissions", {{"keys", {"bogus"}}})),
            "Unknown permission: bogus");
  // Asking shows no prompt here: the same readings come back.
  const auto asked = capture_call(app, "video_capture_permissions", {{"ask", true}});
  ASSERT_EQ(asked["ok"], true) << asked.dump();
  EXPECT_EQ(asked["value"]["states"], capture_call(app, "video_capture_permissions", {{"ask", false}})["value"]["states"]);
}

TEST(CaptureSourcesCommand, WithoutADisplayTheContentFailureIsTheAnswer) {
  TempDir home;
  ScriptedApp app(home.path(), {"--hidden"}, without_display());
  EXPECT_EQ(capture_error(capture_call(app, "video_capture_sources")), "Screen Recording is not allowed for Corvessa.");
}

// A helper window of the session; its id once the window manager lists it.
struct HelperWindow {
  process::Child child;
  std::string id;
};

HelperWindow open_helper_window(const testing::DesktopSession& session, const std::string& title,
                                const std::string& geometry) {
  HelperWindow out;
  process::Command cmd("xmessage");
  cmd.args({"-geometry", geometry, "-title", title, "helper"});
  session.apply(cmd);
  cmd.std_in(process::Stdio::null).std_out(process::Stdio::null).std_err(process::Stdio::null);
  auto started = cmd.spawn();
  if (!started) return out;
  out.child = std::move(*started);
  (void)pellakin::testing::eventually([&] {
    auto found = session.output({"xdotool", "search", "--name", "^" + title + "$"});
    if (found.empty()) return false;
    out.id = found.substr(0, found.find('\n'));
    return session.output({"xprop", "-root", "_NET_CLIENT_LIST"}).find(fmt::format("{:#x}", std::stoul(out.id))) !=
           std::string::npos;
  });
  return out;
}

void set_window_pid(const testing::DesktopSession& session, const HelperWindow& w, pid_t pid) {
  (void)session.output({"xprop", "-id", w.id, "-f", "_NET_WM_PID", "32c", "-set", "_NET_WM_PID", std::to_string(pid)});
}

TEST(CaptureSourcesCommand, TheDisplayAndOtherProgramsWindowsWorthRecording) {
  TempDir home;
  testing::DesktopSession session(home.path());
  ASSERT_EQ(session.error(), "");
  EnvList env = {{"CORVESSA_SERVICE_URL", "http://127.0.0.1:9/"},
                 {"DISPLAY", session.display()},
                 {"DBUS_SESSION_BUS_ADDRESS", session.bus_address()}};
  ScriptedApp app(home.path(), {"--hidden"}, env);

  auto listed = open_helper_window(session, "Six forty", "640x480");
  auto narrow = open_helper_window(session, "Narrow", "99x400");
  auto folded = open_helper_window(session, "Folded", "640x480");
  auto ours = open_helper_window(session, "Ours", "640x480");
  for (const auto* w : {&listed, &narrow, &folded, &ours}) ASSERT_FALSE(w->id.empty());
  set_window_pid(session, listed, listed.child.pid());
  set_window_pid(session, narrow, narrow.child.pid());
  set_window_pid(session, folded, folded.child.pid());
  set_window_pid(session, ours, app.pid());  // as the app's own windows carry its pid
  (void)session.output({"xdotool", "windowminimize", folded.id});
  ASSERT_TRUE(pellakin::testing::eventually([&] {
    return session.output({"xwininfo", "-id", folded.id}).find("IsUnMapped") != std::string::npos;
  }));

  // With the display the screen and the input extension read as granted.
  const auto permissions = capture_call(app, "video_capture_permissions", {{"ask", true}});
  EXPECT_EQ(permissions["value"]["states"]["screen"], "granted") << permissions.dump();
  EXPECT_EQ(permissions["value"]["states"]["input"], "granted");
  EXPECT_EQ(permissions["value"]["screen"], true);

  const auto answer = capture_call(app, "video_capture_sources");
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  const auto& displays = answer["value"]["displays"];
  ASSERT_EQ(displays.size(), 1u) << displays.dump();
  EXPECT_TRUE(displays[0]["id"].is_number_unsigned());
  EXPECT_EQ(displays[0]["width"], 1280);
  EXPECT_EQ(displays[0]["height"], 900);
  EXPECT_EQ(displays[0]["main"], true);
  EXPECT_EQ(json::write(answer["value"]["windows"]),
            R"([{"id":)" + listed.id + R"(,"app":"Xmessage","title":"Six forty","w":640.0,"h":480.0}])");
}

}  // namespace
}  // namespace pellakin::desktop
