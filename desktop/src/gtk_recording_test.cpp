// A tutorial recording in the product program on its GTK shell, in a desktop session of its own:
// the recording keys pressed on the X server's keyboard, and the toolkit's accessibility bridge
// beside the recording's own accessibility watcher in one process.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/testing/eventually.hpp"
#include "base/testing/temp_dir.hpp"
#include "desktop/testing/desktop_session.hpp"
#include "desktop/testing/scripted_app.hpp"
#include "desktop/testing/x_key_grab.hpp"

namespace pellakin::desktop {
namespace {
namespace gtk_recording {

namespace sfs = std::filesystem;
using namespace std::chrono_literals;
using pellakin::testing::TempDir;

constexpr const char* kProject = "5a1c2a9e-3b4d-4e5f-8a7b-1c2d3e4f5a6d";

// corvessa-gtk-test taking the main window's calls on its standard input.
class GtkRecorder {
 public:
  GtkRecorder(const testing::DesktopSession& session, const TempDir& home, bool accessibility) {
    process::Command cmd(testing::desktop_bin_dir() + "/corvessa-gtk-test");
    session.apply(cmd);
    cmd.args({"--hidden", "--commands-on-stdin", "--recording-part-ms", "3000"});
    cmd.env("HOME", home.path().string()).env_remove("XDG_DATA_HOME").env_remove("XDG_STATE_HOME");
    cmd.env_remove("XDG_CONFIG_HOME").env("CORVESSA_SERVICE_URL", "http://127.0.0.1:9");
    cmd.env("WEBKIT_DISABLE_COMPOSITING_MODE", "1").env("ASAN_OPTIONS", "detect_leaks=0");
    if (accessibility) cmd.env_remove("NO_AT_BRIDGE");
    cmd.std_in(process::Stdio::pipe).std_out(process::Stdio::pipe).std_err(process::Stdio::null).die_with_parent();
    if (auto child = cmd.spawn()) child_ = std::move(*child);
  }
  ~GtkRecorder() {
    if (!child_.running()) return;
    ::kill(child_.pid(), SIGTERM);
    (void)child_.wait();
  }
  pid_t pid() const { return child_.pid(); }

  bool send(const std::string& command, const Json& args = Json::object()) {
    const std::string line = command + " " + json::write(args) + "\n";
    return ::write(child_.stdin_pipe().get(), line.data(), line.size()) == static_cast<ssize_t>(line.size());
  }
  // The next answer; null when none comes within a minute.
  Json answer() {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      for (auto eol = buffer_.find('\n'); eol != std::string::npos; eol = buffer_.find('\n')) {
        const std::string line = buffer_.substr(0, eol);
        buffer_.erase(0, eol + 1);
        if (line.starts_with("answer ")) return Json::parse(line.substr(7));
      }
      pollfd p{child_.stdout_pipe().get(), POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(p.fd, chunk, sizeof chunk);
      if (n <= 0) return nullptr;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
    return nullptr;
  }
  Json call(const std::string& command, const Json& args = Json::object()) {
    return send(command, args) ? answer() : Json(nullptr);
  }
  Json status() { return call("video_capture_status")["value"]; }
  Json wait_for_state(const std::string& state) {
    Json last;
    (void)pellakin::testing::eventually([&] {
      last = status();
      return last["state"] == state;
    });
    return last;
  }

  // The confirmation's other button than the default one starts the recording.
  Json start_confirmed(const testing::DesktopSession& session) {
    const Json sources = call("video_capture_sources");
    if (sources["ok"] != true || sources["value"]["displays"].empty()) return sources;
    const Json args = {{"projectId", kProject},
                       {"source", {{"kind", "display"}, {"id", sources["value"]["displays"][0]["id"]}}},
                       {"mic", false},
                       {"system", false},
                       {"camera", false},
                       {"hevc", false}};
    if (!send("video_capture_start", args)) return nullptr;
    std::string window;
    if (!pellakin::testing::eventually([&] {
          window = session.output({"xdotool", "search", "--onlyvisible", "--name", "^Start recording\\?$"});
          return !window.empty();
        }))
      return "no confirmation dialog";
    window = window.substr(0, window.find('\n'));
    (void)session.output({"xdotool", "windowactivate", "--sync", window});
    (void)session.output({"xdotool", "key", "Tab", "Return"});
    return answer();
  }

 private:
  process::Child child_;
  std::string buffer_;
};

std::size_t parts_in(const sfs::path& folder) {
  std::size_t n = 0;
  while (sfs::exists(folder / ("seg-" + std::to_string(n + 1) + ".mp4"))) ++n;
  return n;
}

TEST(GtkRecording, TheRecordingKeysFromTheKeyboardPauseResumeAndStopThenAreLetGo) {
  TempDir home;
  testing::DesktopSession session(home.path());
  ASSERT_EQ(session.error(), "");
  GtkRecorder app(session, home, false);
  ASSERT_GT(app.pid(), 0);
  const Json started = app.start_confirmed(session);
  ASSERT_EQ(started["ok"], true) << started.dump();
  ASSERT_EQ(started["value"]["state"], "recording") << started.dump();
  // Held by the program while it records: no one else gets them.
  EXPECT_FALSE(testing::ctrl_alt_key_is_free(session.display(), "r"));
  EXPECT_FALSE(testing::ctrl_alt_key_is_free(session.display(), "p"));

  const auto folder = home.path() / "Videos/Corvessa" / kProject / "recording";
  ASSERT_TRUE(pellakin::testing::eventually([&] { return parts_in(folder) >= 2; }));
  (void)session.output({"xdotool", "key", "ctrl+alt+p"});
  const Json paused = app.wait_for_state("paused");
  ASSERT_EQ(paused["state"], "paused") << paused.dump();
  const std::size_t before = parts_in(folder);
  (void)session.output({"xdotool", "key", "ctrl+alt+p"});
  ASSERT_EQ(app.wait_for_state("recording")["state"], "recording");
  // The resume starts the next part.
  EXPECT_TRUE(pellakin::testing::eventually([&] { return parts_in(folder) == before + 1; }));

  (void)session.output({"xdotool", "key", "ctrl+alt+r"});
  const Json done = app.wait_for_state("done");
  ASSERT_EQ(done["state"], "done") << done.dump();
  EXPECT_TRUE(done["result"].contains("media")) << done.dump();
  EXPECT_TRUE(testing::ctrl_alt_key_is_free(session.display(), "r"));
  EXPECT_TRUE(testing::ctrl_alt_key_is_free(session.display(), "p"));
}

// Whether the accessibility bus's registry lists an application of process `pid`.
bool accessibility_bus_lists(const testing::DesktopSession& session, pid_t pid) {
  const std::string address = session.output({"gdbus", "call", "--session", "--dest", "org.a11y.Bus", "--object-path",
                                               "/org/a11y/bus", "--method", "org.a11y.Bus.GetAddress"});
  // "('unix:path=…',)"
  const auto open = address.find('\''), close = address.rfind('\'');
  if (open == std::string::npos || close <= open) return false;
  const std::string bus = address.substr(open + 1, close - open - 1);
  const std::string children = session.output({"gdbus", "call", "--address", bus, "--dest", "org.a11y.atspi.Registry",
                                               "--object-path", "/org/a11y/atspi/accessible/root", "--method",
                                               "org.a11y.atspi.Accessible.GetChildren"});
  for (auto at = children.find("(':"); at != std::string::npos; at = children.find("(':", at + 1)) {
    const auto end = children.find('\'', at + 2);
    const std::string name = children.substr(at + 2, end - at - 2);
    const std::string owner = session.output({"gdbus", "call", "--address", bus, "--dest", "org.freedesktop.DBus",
                                              "--object-path", "/org/freedesktop/DBus", "--method",
                                              "org.freedesktop.DBus.GetConnectionUnixProcessID", name});
    if (owner.find("(uint32 " + std::to_string(pid) + ",)") != std::string::npos) return true;
  }
  return false;
}

TEST(GtkRecording, TheToolkitsAccessibilityBridgeAndTheRecordingsWatcherShareTheProcess) {
  TempDir home;
  testing::DesktopSession session(home.path());
  ASSERT_EQ(session.error(), "");
  GtkRecorder app(session, home, true);
  ASSERT_GT(app.pid(), 0);
  // The program's own bridge brings the accessibility bus up and puts the program on it.
  ASSERT_TRUE(pellakin::testing::eventually([&] { return accessibility_bus_lists(session, app.pid()); }));

  // Another program's window with text, focused while the recording runs.
  process::Command window_cmd(testing::desktop_bin_dir() + "/corvessa-ax-window");
  window_cmd.args({"Board report", "reportapp"});
  session.apply(window_cmd);
  window_cmd.env_remove("NO_AT_BRIDGE").std_in(process::Stdio::pipe).std_out(process::Stdio::pipe);
  window_cmd.std_err(process::Stdio::null).die_with_parent();
  auto window = window_cmd.spawn();
  ASSERT_TRUE(window) << window.error();
  const Json started = app.start_confirmed(session);
  ASSERT_EQ(started["value"]["state"], "recording") << started.dump();
  (void)session.output({"xdotool", "search", "--sync", "--name", "^Board report$", "windowactivate", "--sync"});
  std::this_thread::sleep_for(3s);  // a few of the watcher's samples
  const Json stopping = app.call("video_capture_stop", {{"action", "stop"}});
  EXPECT_EQ(stopping["value"]["state"], "finishing") << stopping.dump();
  const Json done = app.wait_for_state("done");
  ASSERT_EQ(done["state"], "done") << done.dump();

  const Json& result = done["result"];
  EXPECT_EQ(result["axMissing"], false) << result.dump();
  bool label = false;
  for (const auto& r : result["ax"]["regions"])
    if (r["text"] == "Quarterly numbers for the board") label = true;
  EXPECT_TRUE(label) << result.dump();
  // The program still answers, and its own accessible side is still on the bus.
  EXPECT_EQ(app.call("video_capture_status")["ok"], true);
  EXPECT_TRUE(accessibility_bus_lists(session, app.pid()));
  window->kill();
  (void)window->wait();
}

}  // namespace gtk_recording
}  // namespace
}  // namespace pellakin::desktop
