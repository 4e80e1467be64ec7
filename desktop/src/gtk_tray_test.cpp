// The tray icon of the product program as a panel sees it: a fake tray host on the session bus
// registers the item, reads its menu and texts, clicks it and chooses rows.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/testing/eventually.hpp"
#include "base/testing/temp_dir.hpp"
#include "desktop/testing/desktop_session.hpp"
#include "desktop/testing/scripted_app.hpp"

namespace pellakin::desktop {
namespace {

using pellakin::testing::TempDir;
namespace stdfs = std::filesystem;

// The fake host: one command a line in, one JSON line out.
class TrayHost {
 public:
  TrayHost(const testing::DesktopSession& session) {
    process::Command cmd("/usr/bin/python3");
    cmd.arg((stdfs::path(__FILE__).parent_path() / "../testing/fake_tray_host.py").string());
    session.apply(cmd);
    cmd.std_in(process::Stdio::pipe).std_out(process::Stdio::pipe).std_err(process::Stdio::null);
    auto child = cmd.spawn();
    if (!child) return;
    child_ = std::move(*child);
    started_ = read_line() == "ready";
  }
  ~TrayHost() {
    if (child_.pid() > 0) {
      ::kill(child_.pid(), SIGTERM);
      (void)child_.wait();
    }
  }
  bool started() const { return started_; }
  Json ask(const std::string& line) {
    std::string out = line + "\n";
    if (::write(child_.stdin_pipe().get(), out.data(), out.size()) != static_cast<ssize_t>(out.size())) return nullptr;
    auto answer = read_line();
    return answer.empty() ? Json(nullptr) : Json::parse(answer);
  }

 private:
  std::string read_line() {
    for (int waits = 0; waits < 600; ++waits) {
      if (auto eol = buffer_.find('\n'); eol != std::string::npos) {
        std::string line = buffer_.substr(0, eol);
        buffer_.erase(0, eol + 1);
        return line;
      }
      pollfd p{child_.stdout_pipe().get(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char chunk[4096];
      ssize_t n = ::read(child_.stdout_pipe().get(), chunk, sizeof(chunk));
      if (n <= 0) return "";
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
    return "";
  }
  process::Child child_;
  std::string buffer_;
  bool started_ = false;
};

std::string window_named(const testing::DesktopSession& session, const std::string& name) {
  std::string out = session.output({"xdotool", "search", "--onlyvisible", "--name", "^" + name + "$"});
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(GtkTray, ThePanelsClickTogglesTheTrayWindowAndTheMenuActs) {
  TempDir home;
  testing::DesktopSession session(home.path());
  ASSERT_EQ(session.error(), "");
  TrayHost host(session);
  ASSERT_TRUE(host.started());
  process::Command cmd(testing::desktop_bin_dir() + "/corvessa-desktop");
  session.apply(cmd);
  cmd.args({"--hidden"});
  cmd.env("HOME", home.path().string()).env_remove("XDG_DATA_HOME").env_remove("XDG_STATE_HOME").env_remove("XDG_CONFIG_HOME");
  cmd.env("CORVESSA_SERVICE_URL", "http://127.0.0.1:9");
  cmd.env("WEBKIT_DISABLE_COMPOSITING_MODE", "1").env("ASAN_OPTIONS", "detect_leaks=0");
  cmd.std_in(process::Stdio::null).std_out(process::Stdio::null).std_err(process::Stdio::null);
  auto app = cmd.spawn();
  ASSERT_TRUE(app) << app.error();

  ASSERT_TRUE(host.ask("wait").contains("item"));
  const Json menu = host.ask("menu");
  std::vector<std::string> labels;
  for (const auto& row : menu["rows"]) labels.push_back(row["type"] == "separator" ? "-" : row["label"].get<std::string>());
  EXPECT_EQ(labels, (std::vector<std::string>{"Open Corvessa", "Reload the window", "Quick capture\u2026",
                                              "Record a tutorial\u2026", "-", "Start at login", "-", "Quit"}))
      << menu;
  EXPECT_EQ(menu["rows"][5]["toggle"], 0);
  EXPECT_EQ(host.ask("props")["title"], "Corvessa");

  // The left click opens the tray window, signed out: the emerald sign-in button is drawn.
  ASSERT_EQ(host.ask("activate 1200 0")["ok"], true);
  std::string tray;
  ASSERT_TRUE(pellakin::testing::eventually([&] { return !(tray = window_named(session, "Corvessa tray")).empty(); }));
  EXPECT_EQ(tray.find('\n'), std::string::npos);
  const auto shot = (home / "tray.png").string();
  std::string box;
  ASSERT_TRUE(pellakin::testing::eventually([&] {
    session.output({"import", "-window", tray, shot});
    box = session.output({"convert", shot, "-fill", "black", "+opaque", "srgb(5,150,105)", "-fill", "white",
                          "-opaque", "srgb(5,150,105)", "-format", "%@", "info:"});
    int w = 0, h = 0, x = 0, y = 0;
    // One wide button: most of the window's width, a line of text high.
    return std::sscanf(box.c_str(), "%dx%d+%d+%d", &w, &h, &x, &y) == 4 && w > 500 && h > 20 && h < 80;
  })) << box;
  // The next click closes it.
  host.ask("activate 1200 0");
  EXPECT_TRUE(pellakin::testing::eventually([&] { return window_named(session, "Corvessa tray").empty(); }));

  // A chosen row acts: Quick capture opens; Start at login writes the autostart entry.
  ASSERT_EQ(host.ask("click Quick capture\u2026")["ok"], true);
  EXPECT_TRUE(pellakin::testing::eventually([&] { return !window_named(session, "Quick capture").empty(); }));
  ASSERT_EQ(host.ask("click Start at login")["ok"], true);
  const auto entry = home / ".config/autostart/app.corvessa.desktop.desktop";
  EXPECT_TRUE(pellakin::testing::eventually([&] { return stdfs::exists(entry); }));
  EXPECT_TRUE(pellakin::testing::eventually([&] { return host.ask("menu")["rows"][5]["toggle"] == 1; }));

  ::kill(app->pid(), SIGTERM);
  EXPECT_EQ(app->wait()->code, 0);
}

}  // namespace
}  // namespace pellakin::desktop
