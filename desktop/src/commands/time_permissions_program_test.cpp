// The Tracking tab's permission commands through the real program: desktop entries in the
// user's XDG folder, scripted browser bridges that log every request, `gio launch` for a
// closed browser, and a real X display with and without a window manager.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <csignal>
#include <sstream>
#include <nlohmann/json.hpp>

#include "base/json/json.hpp"
#include "base/process/process.hpp"
#include "base/testing/eventually.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/testing/virtual_display.hpp"
#include "desktop/src/platform/browser_apps.hpp"
#include "desktop/testing/desktop_session.hpp"
#include "desktop/testing/scripted_app.hpp"

namespace pellakin::desktop {
namespace {

using pellakin::testing::TempDir;
using testing::ScriptedApp;
namespace stdfs = std::filesystem;

const stdfs::path kFakeBridge = stdfs::path(__FILE__).parent_path() / "../../testing/fake_automation_bridge.py";

// The user's folders, the browsers' bridge folder and the bridges the test starts.
struct BrowserWorld {
  TempDir home;
  stdfs::path run = home / "run";
  stdfs::path bridges = run / "corvessa-automation";
  stdfs::path apps = home / ".local/share/applications";
  std::vector<process::Child> started;

  BrowserWorld() {
    stdfs::create_directories(bridges);
    ::chmod(run.c_str(), 0700);
    ::chmod(bridges.c_str(), 0700);
    stdfs::create_directories(apps);
    stdfs::create_directories(home / "no-system-data");
  }

  stdfs::path socket(const std::string& bundle) const { return bridges / (bundle + ".sock"); }
  stdfs::path log(const std::string& bundle) const { return home / (bundle + ".log"); }

  // The command line that starts a scripted bridge for `bundle`.
  std::vector<std::string> bridge_argv(const std::string& bundle, const std::string& status,
                                       const std::string& replies = "") const {
    std::vector<std::string> argv{"/usr/bin/python3", kFakeBridge.string(), socket(bundle).string(),
                                  log(bundle).string(), status};
    if (!replies.empty()) argv.push_back(replies);
    return argv;
  }

  void start_bridge(const std::string& bundle, const std::string& status, const std::string& replies = "") {
    const auto argv = bridge_argv(bundle, status, replies);
    process::Command cmd(argv[0]);
    cmd.args(std::vector<std::string>(argv.begin() + 1, argv.end()));
    cmd.std_in(process::Stdio::null).std_out(process::Stdio::null).std_err(process::Stdio::null);
    auto child = cmd.spawn();
    ASSERT_TRUE(child) << child.error();
    started.push_back(std::move(*child));
    ASSERT_TRUE(pellakin::testing::eventually([&] { return stdfs::exists(socket(bundle)); }));
  }

  void entry(const std::string& file, const std::string& exec) const {
    std::ofstream(apps / file) << "[Desktop Entry]\nType=Application\nName=" << file << "\nExec=" << exec << "\n";
  }

  // Each logged event of a bridge: "start", "connect" or the request line.
  std::vector<Json> events(const std::string& bundle) const {
    std::vector<Json> out;
    std::ifstream in(log(bundle));
    for (std::string line; std::getline(in, line);)
      if (auto parsed = json::parse(line)) out.push_back(*parsed);
    return out;
  }
  std::vector<std::string> requests(const std::string& bundle) const {
    std::vector<std::string> out;
    for (const auto& e : events(bundle))
      if (e["event"] == "request") out.push_back(e["line"].get<std::string>());
    return out;
  }

  std::vector<std::pair<std::string, std::string>> env(const std::string& display) const {
    return {{"CORVESSA_SERVICE_URL", "http://127.0.0.1:9/base/"},
            {"TZ", "UTC"},
            {"DISPLAY", display},
            {"XDG_RUNTIME_DIR", run.string()},
            {"XDG_DATA_DIRS", (home / "no-system-data").string()}};
  }
};

Json invoke_tray(ScriptedApp& app, const std::string& command, Json args = Json::object()) {
  return app.request(testing::tray_call(command, std::move(args)));
}

std::string desktop_exec_line(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) out += (out.empty() ? "" : " ") + a;
  return out;
}

TEST(TimePermissions, FourBrowsersInTableOrderAskedWithoutAPrompt) {
  BrowserWorld world;
  world.home.write(".local/share/app.corvessa.desktop/time_settings.json",
                   R"({"browsers":{"com.google.Chrome":true,"org.mozilla.firefox":true}})");
  world.entry("com.google.Chrome.desktop", "/bin/true");
  world.entry("brave-browser.desktop", "/bin/true");
  world.entry("com.apple.Safari.desktop", "/bin/true");
  world.start_bridge("com.google.Chrome", "0");
  world.start_bridge("com.apple.Safari", "-1744");
  world.start_bridge("ai.perplexity.comet", "0");  // listening, but not installed

  const std::string expected_browsers =
      R"([{"bundle":"com.google.Chrome","name":"Google Chrome","installed":true,"enabled":true,"grant":"granted"},)"
      R"({"bundle":"com.brave.Browser","name":"Brave","installed":true,"enabled":false,"grant":"not_running"},)"
      R"({"bundle":"ai.perplexity.comet","name":"Comet","installed":false,"enabled":false,"grant":"unknown"},)"
      R"({"bundle":"com.apple.Safari","name":"Safari","installed":true,"enabled":false,"grant":"not_asked"}])";
  {
    testing::DesktopSession session(world.home / "session");
    ASSERT_EQ(session.error(), "");
    ScriptedApp app(world.home.path(), {}, world.env(session.display()));
    const auto reply = invoke_tray(app, "time_permissions");
    ASSERT_EQ(reply["ok"], true) << reply;
    EXPECT_EQ(json::write(reply["value"]),
              R"({"supported":true,"accessibility":true,"browsers":)" + expected_browsers + "}");
    app.request({{"op", "quit"}});
    EXPECT_EQ(app.wait().code, 0);
  }
  {
    // A bare X server names no active window: nothing in front can be read.
    pellakin::testing::VirtualDisplay bare;
    ASSERT_FALSE(bare.display().empty());
    ScriptedApp app(world.home.path(), {}, world.env(bare.display()));
    const auto reply = invoke_tray(app, "time_permissions");
    EXPECT_EQ(json::write(reply["value"]),
              R"({"supported":true,"accessibility":false,"browsers":)" + expected_browsers + "}");
    app.request({{"op", "quit"}});
    EXPECT_EQ(app.wait().code, 0);
  }
  const std::vector<std::string> never_prompted(2, R"({"op":"permission","ask":false})");
  EXPECT_EQ(world.requests("com.google.Chrome"), never_prompted);
  EXPECT_EQ(world.requests("com.apple.Safari"), never_prompted);
  EXPECT_EQ(world.requests("ai.perplexity.comet"), std::vector<std::string>{});
}

TEST(TimePermissions, AskingAClosedBrowserStartsItFirstAndTheTrackerLooksAgain) {
  BrowserWorld world;
  world.home.write(".local/share/app.corvessa.desktop/time_settings.json", R"({"enabled":true})");
  world.entry("brave-browser.desktop", desktop_exec_line(world.bridge_argv("com.brave.Browser", "0")));
  world.entry("com.google.Chrome.desktop", "/bin/true");
  pellakin::testing::VirtualDisplay screen;
  ASSERT_FALSE(screen.display().empty());
  ScriptedApp app(world.home.path(), {}, world.env(screen.display()));

  // Unknown ids: nothing launched or sent.
  for (const char* bundle : {"com.google.chrome", "org.mozilla.firefox"}) {
    const auto reply = invoke_tray(app, "time_ask_browser", {{"bundle", bundle}});
    EXPECT_EQ(json::write(reply), R"({"ok":true,"value":"unknown"})") << bundle;
  }
  for (const Json& args : {Json::object(), Json{{"bundle", 7}}}) {
    const auto reply = invoke_tray(app, "time_ask_browser", args);
    EXPECT_EQ(reply["ok"], false) << reply;
  }

  // Two asks at once: one launch, one question with the prompt allowed, one answer for both.
  const Json ask_brave = testing::tray_call("time_ask_browser", {{"bundle", "com.brave.Browser"}});
  ASSERT_TRUE(app.send(ask_brave));
  ASSERT_TRUE(pellakin::testing::eventually([&] { return stdfs::exists(world.log("com.brave.Browser")); }));
  ASSERT_TRUE(app.send(ask_brave));
  EXPECT_EQ(json::write(app.next_answer()), R"({"ok":true,"value":"granted"})");
  EXPECT_EQ(json::write(app.next_answer()), R"({"ok":true,"value":"granted"})");

  const auto events = world.events("com.brave.Browser");
  int starts = 0;
  int launched_pid = 0;
  double started_at = 0, asked_at = 0;
  std::vector<std::string> requests;
  for (const auto& e : events) {
    if (e["event"] == "start") {
      ++starts;
      started_at = e["t"].get<double>();
      launched_pid = e["pid"].get<int>();
    }
    if (e["event"] == "request") {
      requests.push_back(e["line"].get<std::string>());
      asked_at = e["t"].get<double>();
    }
  }
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(requests, std::vector<std::string>{R"({"op":"permission","ask":true})"});
  EXPECT_GE(asked_at - started_at, 1.5);
  EXPECT_TRUE(pellakin::testing::eventually([&] {
    std::ifstream in(app.log_dir() / "desktop.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str().find("browser permissions looked at again") != std::string::npos;
  }));
  app.request({{"op", "quit"}});
  EXPECT_EQ(app.wait().code, 0);
  if (launched_pid > 1) ::kill(launched_pid, SIGTERM);
}

TEST(TimePermissions, HiddenLaunchersTakeTheEntryOrTheBundleId) {
  const stdfs::path entry = "/home/ada/.local/share/applications/brave-browser.desktop";
  const struct {
    HiddenLauncher launcher;
    std::vector<std::string> argv;
  } cases[] = {
      {HiddenLauncher::gio, {"/usr/bin/gio", "launch", entry.string()}},
      {HiddenLauncher::open, {"/usr/bin/open", "-g", "-j", "-b", "com.brave.Browser"}},
  };
  for (const auto& c : cases) EXPECT_EQ(hidden_launch_argv(c.launcher, "com.brave.Browser", entry), c.argv);
}

}  // namespace
}  // namespace pellakin::desktop
