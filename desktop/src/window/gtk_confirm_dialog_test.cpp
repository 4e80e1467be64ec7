// The recording confirmation as the GTK shell shows it, in a desktop session of its own: a real
// dialog with both buttons, answered from the X server's keyboard.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <filesystem>

#include "base/testing/eventually.hpp"
#include "base/testing/temp_dir.hpp"
#include "desktop/testing/desktop_session.hpp"
#include "desktop/testing/scripted_app.hpp"

namespace pellakin::desktop {
namespace {

using pellakin::testing::TempDir;

struct ConfirmDialogRun {
  process::Child child;
  std::string printed;

  // The first line the program prints, once it has.
  bool has_line() {
    pollfd p{child.stdout_pipe().get(), POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      char chunk[512];
      const ssize_t n = ::read(p.fd, chunk, sizeof(chunk));
      if (n > 0) printed.append(chunk, static_cast<size_t>(n));
    }
    return printed.find('\n') != std::string::npos;
  }
};

ConfirmDialogRun start_confirm_dialog(const testing::DesktopSession& session, const TempDir& home) {
  process::Command cmd(testing::desktop_bin_dir() + "/corvessa-confirm-dialog");
  session.apply(cmd);
  cmd.args({"--hidden"});
  cmd.env("HOME", home.path().string()).env_remove("XDG_DATA_HOME").env_remove("XDG_STATE_HOME");
  cmd.env("CORVESSA_SERVICE_URL", "http://127.0.0.1:9");
  cmd.env("WEBKIT_DISABLE_COMPOSITING_MODE", "1").env("ASAN_OPTIONS", "detect_leaks=0");
  cmd.std_in(process::Stdio::null).std_out(process::Stdio::pipe).std_err(process::Stdio::null);
  auto started = cmd.spawn();
  ConfirmDialogRun run;
  if (started) run.child = std::move(*started);
  return run;
}

std::string dialog_window(const testing::DesktopSession& session) {
  std::string window;
  (void)pellakin::testing::eventually([&] {
    window = session.output({"xdotool", "search", "--onlyvisible", "--name", "^Start recording\\?$"});
    return !window.empty();
  });
  return window.substr(0, window.find('\n'));
}

TEST(GtkConfirmDialog, ReturnRefusesAndTheOtherButtonConfirms) {
  TempDir home;
  testing::DesktopSession session(home.path());
  ASSERT_EQ(session.error(), "");
  {
    auto run = start_confirm_dialog(session, home);
    ASSERT_TRUE(run.child.running());
    const auto window = dialog_window(session);
    ASSERT_FALSE(window.empty());
    // The dialog is drawn: its picture has both buttons' worth of width and is no blank square. A
    // window is shown a moment before its first paint, so the picture is taken until it is drawn.
    const auto shot = (home.path() / "confirm.png").string();
    std::string colours;
    int count = 0, width = 0;
    (void)pellakin::testing::eventually([&] {
      (void)session.output({"import", "-window", window, shot});
      colours = session.output({"identify", "-format", "%k %w", shot});
      return std::sscanf(colours.c_str(), "%d %d", &count, &width) == 2 && count > 2;
    });
    ASSERT_EQ(std::sscanf(colours.c_str(), "%d %d", &count, &width), 2) << colours;
    EXPECT_GT(count, 2);
    EXPECT_GE(width, 200);
    // Keys from the X server itself: GTK ignores events sent to a window.
    (void)session.output({"xdotool", "windowactivate", "--sync", window});
    (void)session.output({"xdotool", "key", "Return"});
    ASSERT_TRUE(pellakin::testing::eventually([&] { return run.has_line(); }));
    EXPECT_EQ(run.printed, "The recording was not confirmed on this computer.\n");
  }
  {
    // Tab moves from "Cancel" to "Start recording".
    auto run = start_confirm_dialog(session, home);
    const auto window = dialog_window(session);
    ASSERT_FALSE(window.empty());
    // Keys from the X server itself: GTK ignores events sent to a window.
    (void)session.output({"xdotool", "windowactivate", "--sync", window});
    (void)session.output({"xdotool", "key", "Tab", "Return"});
    ASSERT_TRUE(pellakin::testing::eventually([&] { return run.has_line(); }));
    EXPECT_EQ(run.printed, "confirmed\n");
  }
}

}  // namespace
}  // namespace pellakin::desktop
