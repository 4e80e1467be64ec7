// The accessibility reader against a real accessibility bus: its child process, started again
// after it ends, and a reader that cannot start.
#include "desktop/src/platform/accessibility_reader.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "base/process/proc_info.hpp"
#include "base/testing/eventually.hpp"
#include "base/testing/temp_dir.hpp"
#include "desktop/testing/ax_window.hpp"
#include "desktop/testing/desktop_session.hpp"
#include "desktop/testing/scripted_app.hpp"

namespace pellakin::desktop::platform {
namespace {

// A program of the build whose side modes include the reader.
std::string capture_tool_path() { return testing::desktop_bin_dir() + "/corvessa-capture-tool"; }

// The watcher's tree in this process, read through an accessibility reader of the session.
struct ReaderDesk {
  pellakin::testing::TempDir dir;
  testing::DesktopSession session{dir.path()};
  std::optional<testing::AxWindow> window;

  ReaderDesk() {
    if (!session.error().empty() || session.display().empty()) return;
    ::setenv("DISPLAY", session.display().c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", session.bus_address().c_str(), 1);
    ::unsetenv("AT_SPI_BUS_ADDRESS");
    // This test program has no side modes; the capture tool's reader is the program's.
    set_accessibility_reader_program(capture_tool_path());
    window.emplace(session, "Board report", "reportapp");
  }
  ~ReaderDesk() {
    ::unsetenv("DISPLAY");
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
};

// The reader this process started, or 0.
pid_t reader_process() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = static_cast<uint32_t>(std::stoul(name));
    if (process::parent_pid(pid) != static_cast<uint32_t>(::getpid())) continue;
    if (process::command_line(pid).value_or("").ends_with(" --accessibility-reader")) return static_cast<pid_t>(pid);
  }
  return 0;
}

bool shows_text(AxNode& node, const std::string& text, int depth = 0) {
  if (node.title() == text) return true;
  if (depth > 12) return false;
  for (auto& child : node.children())
    if (shows_text(*child, text, depth + 1)) return true;
  return false;
}

std::unique_ptr<AxNode> focused_window(AxTree& tree, const std::string& title) {
  auto focus = tree.focused();
  if (!focus || focus->owner.window_title != title) return nullptr;
  return std::move(focus->window);
}

TEST(AccessibilityReader, TheTreeIsReadInAProcessOfItsOwnStartedAgainWhenItEnds) {
  ReaderDesk d;
  if (!d.session.error().empty() || d.session.display().empty()) GTEST_SKIP() << "no desktop session: " << d.session.error();
  ASSERT_TRUE(d.window->error.empty()) << d.window->error;
  // Every call of the reader on the bus gives up after 0.2 s: on a busy machine a look can miss.
  constexpr auto kLooks = std::chrono::seconds(120);
  auto tree = make_reader_ax_tree();
  ASSERT_TRUE(tree->trusted());
  const pid_t first = reader_process();
  ASSERT_GT(first, 0);
  std::unique_ptr<AxNode> window;
  ASSERT_TRUE(pellakin::testing::eventually(
      [&] { return (window = focused_window(*tree, "Board report")) != nullptr && window->title() == "Board report"; },
      kLooks));

  // The reader ends: what it handed out reads as nothing from then on, and the next look starts
  // another reader. That one numbers its elements afresh: held by the hundred, they take every
  // number the first one gave, which must still name nothing.
  ::kill(first, SIGKILL);
  EXPECT_EQ(window->title(), "");
  std::vector<std::unique_ptr<AxNode>> again;
  ASSERT_TRUE(pellakin::testing::eventually(
      [&] {
        if (auto w = focused_window(*tree, "Board report")) again.push_back(std::move(w));
        return again.size() == 100;
      },
      kLooks));
  const pid_t second = reader_process();
  EXPECT_GT(second, 0);
  EXPECT_NE(second, first);
  EXPECT_TRUE(pellakin::testing::eventually(
      [&] { return shows_text(*again.back(), "Quarterly numbers for the board"); }, kLooks));
  EXPECT_EQ(window->title(), "");
  EXPECT_TRUE(window->children().empty());
}

TEST(AccessibilityReader, AReaderThatCannotStartReadsAsNoBus) {
  set_accessibility_reader_program("/nonexistent/corvessa-reader");
  auto tree = make_reader_ax_tree();
  EXPECT_FALSE(tree->trusted());
  EXPECT_EQ(tree->focused(), std::nullopt);
  EXPECT_FALSE(read_browser_front_tab({"com.google.Chrome", 1, "", std::nullopt}, 100).bus);
  set_accessibility_reader_program(capture_tool_path());
}

}  // namespace
}  // namespace pellakin::desktop::platform
