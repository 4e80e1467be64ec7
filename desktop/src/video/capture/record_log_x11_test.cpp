#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/json/json.hpp"
#include "base/process/proc_info.hpp"
#include "base/testing/eventually.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/text/utf8.hpp"
#include "desktop/src/platform/accessibility_reader.hpp"
#include "desktop/src/video/capture/x11_recording_sources.hpp"
#include "desktop/testing/desktop_session.hpp"

namespace pellakin::desktop::video::capture {
namespace {

std::string capture_tool_path() {
  const char* dir = std::getenv("CORVESSA_TEST_BIN_DIR");
  return std::string(dir ? dir : ".") + "/corvessa-capture-tool";
}

std::string read_all_from(int fd) {
  std::string out;
  char chunk[4096];
  ssize_t n;
  while ((n = ::read(fd, chunk, sizeof chunk)) > 0) out.append(chunk, static_cast<std::size_t>(n));
  return out;
}

// Reads standard error until the tool says it is ready (or the pipe ends); `seen` keeps what it said.
bool wait_for_ready(int fd, std::string* seen = nullptr) {
  std::string said;
  char c;
  while (::read(fd, &c, 1) == 1) {
    said += c;
    if (said.ends_with("ready\n")) return true;
  }
  if (seen) *seen = std::move(said);
  return false;
}

TEST(RecordLogX11, InputOnTheDisplayIsLoggedAsTheFinishingStepWritesIt) {
  pellakin::testing::TempDir dir;
  testing::DesktopSession session(dir.path());
  if (!session.error().empty() || session.display().empty()) GTEST_SKIP() << "no desktop session: " << session.error();
  // The pointer starts away from the spot the click uses, so the move to it is logged.
  session.output({"xdotool", "mousemove", "10", "10"});

  process::Command tool(capture_tool_path());
  tool.arg("record-log").arg("--rect").arg("0,0,1280,800").arg("--seconds").arg("600");
  session.apply(tool);
  tool.std_in(process::Stdio::pipe).std_out(process::Stdio::pipe).std_err(process::Stdio::pipe);
  auto child = tool.spawn();
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(wait_for_ready(child->stderr_pipe().get()));

  session.output({"xdotool", "mousemove", "640", "400", "click", "1"});
  session.output({"xdotool", "key", "ctrl+shift+s"});
  session.output({"xdotool", "key", "ctrl+alt+r"});  // the app's own shortcut
  session.output({"xdotool", "type", "ab"});
  process::Command message("xmessage");
  message.arg("-name").arg("other-app").arg("another window");
  session.apply(message);
  message.std_in(process::Stdio::null).std_out(process::Stdio::null).std_err(process::Stdio::null);
  auto other = message.spawn();
  ASSERT_TRUE(other) << other.error();
  // Activated by the window manager; the tool notes the frontmost app after each pass.
  session.output({"xdotool", "search", "--sync", "--class", "Xmessage", "windowactivate", "--sync"});

  child->stdin_pipe().reset();
  const std::string out = read_all_from(child->stdout_pipe().get());
  ASSERT_TRUE(child->wait());
  other->kill();
  (void)other->wait();

  auto parsed = json::parse(out);
  ASSERT_TRUE(parsed) << out;
  const Json& events = (*parsed)["events"];
  EXPECT_EQ((*parsed)["eventsMissing"], false);
  std::vector<std::string> kinds;
  for (const auto& e : events) {
    const std::string k = e["k"];
    if (k == "move") continue;  // how many depends on the pointer's path
    if (k == "click") {
      EXPECT_EQ(e["x"], 0.5) << out;
      EXPECT_EQ(e["y"], 0.5) << out;
      EXPECT_EQ(e["b"], "left") << out;
    }
    kinds.push_back(k == "shortcut" ? "shortcut " + e["name"].get<std::string>()
                    : k == "app"    ? "app " + e["app"].get<std::string>()
                                    : k);
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"click", "shortcut ctrl+shift+S", "key", "key", "app Xmessage"})) << out;
  const bool moved_to_click = std::ranges::any_of(events, [](const Json& e) {
    return e["k"] == "move" && e["x"] == 0.5 && e["y"] == 0.5;
  });
  EXPECT_TRUE(moved_to_click) << out;
}

TEST(RecordLogX11, TheThemesStandardCursorsAreLearnedAndTheCurrentOneIsRead) {
  pellakin::testing::TempDir dir;
  testing::DesktopSession session(dir.path());
  if (!session.error().empty() || session.display().empty()) GTEST_SKIP() << "no desktop session: " << session.error();
  ::setenv("DISPLAY", session.display().c_str(), 1);
  auto cursors = make_x11_cursor_source();
  const CursorTable table = learn_cursor_table(*cursors);
  std::vector<std::string> learned;
  for (const auto& [signature, kind] : table) {
    learned.push_back(cursor_kind_name(kind));
    EXPECT_EQ(cursor_name(signature, table), cursor_kind_name(kind));
    EXPECT_EQ(signature.representations, 1);
    EXPECT_GT(signature.width, 0);
  }
  EXPECT_EQ(learned, (std::vector<std::string>{"arrow", "ibeam", "hand", "resize-ew", "resize-ns", "crosshair"}));
  const auto current = cursors->current();
  ASSERT_TRUE(current);
  EXPECT_GT(current->width, 0);
}

std::string ax_window_path() {
  const char* dir = std::getenv("CORVESSA_TEST_BIN_DIR");
  return std::string(dir ? dir : ".") + "/corvessa-ax-window";
}

std::string read_line_from(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// A GTK window on the session's accessibility bus, focused, with the screen centres of its widgets.
// Its title must differ from its program name: GTK's unmapped leader window carries that name.
struct AxWindow {
  process::Child child;
  bool started = false;
  std::map<std::string, std::pair<int, int>> centres;
  std::string error;

  AxWindow(const testing::DesktopSession& session, const std::string& title, const std::string& program) {
    process::Command command(ax_window_path());
    command.arg(title).arg(program);
    session.apply(command);
    command.env_remove("NO_AT_BRIDGE");
    command.std_in(process::Stdio::pipe).std_out(process::Stdio::pipe).std_err(process::Stdio::null);
    auto spawned = command.spawn();
    if (!spawned) {
      error = spawned.error();
      return;
    }
    child = std::move(*spawned);
    started = true;
    if (read_line_from(child.stdout_pipe().get()) != "shown") {
      error = "the window did not show";
      return;
    }
    session.output({"xdotool", "search", "--sync", "--name", "^" + title + "$", "windowactivate", "--sync"});
    const std::string ask = "where\n";
    if (::write(child.stdin_pipe().get(), ask.data(), ask.size()) != static_cast<ssize_t>(ask.size())) {
      error = "the window does not listen";
      return;
    }
    for (int i = 0; i < 3; ++i) {
      std::istringstream line(read_line_from(child.stdout_pipe().get()));
      std::string name;
      int x = 0;
      int y = 0;
      line >> name >> x >> y;
      centres[name] = {x, y};
    }
  }
  ~AxWindow() {
    if (!started) return;
    child.kill();
    (void)child.wait();
  }
  void click(const testing::DesktopSession& session, const std::string& widget) const {
    const auto [x, y] = centres.at(widget);
    session.output({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"});
  }
};

// Runs the tool over the whole display while `act` runs; ends by itself after `seconds` when
// given, else when the test closes its standard input after `act`. A text says why there is no
// record.
Json record_with_watcher(const testing::DesktopSession& session, std::optional<int> seconds,
                         const std::function<void()>& act, const std::optional<std::string>& accessibility_bus = {}) {
  process::Command tool(capture_tool_path());
  tool.arg("record-log").arg("--rect").arg("0,0,1280,800").arg("--seconds").arg(std::to_string(seconds.value_or(600)));
  session.apply(tool);
  if (accessibility_bus) tool.env("AT_SPI_BUS_ADDRESS", *accessibility_bus);
  tool.std_in(seconds ? process::Stdio::null : process::Stdio::pipe).std_out(process::Stdio::pipe).std_err(process::Stdio::pipe);
  auto child = tool.spawn();
  if (!child) return "the tool did not start: " + child.error();
  if (std::string said; !wait_for_ready(child->stderr_pipe().get(), &said)) {
    auto ended = child->wait();
    return "the tool never said it was ready (" + (ended ? ended->describe() : ended.error()) + "): " + said;
  }
  act();
  if (!seconds) child->stdin_pipe().reset();
  const std::string out = read_all_from(child->stdout_pipe().get());
  auto ended = child->wait();
  if (auto parsed = json::parse(out)) return *parsed;
  return "the tool's record is no JSON (" + (ended ? ended->describe() : ended.error()) + "): " + out +
         "\nits errors: " + read_all_from(child->stderr_pipe().get());
}

TEST(RecordLogX11, TheAccessibilityWatcherNamesTheClickedControlAndTheTextOnScreen) {
  pellakin::testing::TempDir dir;
  testing::DesktopSession session(dir.path());
  if (!session.error().empty() || session.display().empty()) GTEST_SKIP() << "no desktop session: " << session.error();
  AxWindow window(session, "Board report", "reportapp");
  ASSERT_TRUE(window.error.empty()) << window.error;
  // A recording of a few seconds, so the window is sampled more than once. Every call to the
  // bus gives up after 0.2 s: on a machine too busy for any answer in the whole recording, every
  // sample is blank, and the recording is made again (at most three times).
  const auto every_sample_blank = [](const Json& record) {
    return std::ranges::all_of(record["ax"]["samples"], [](const Json& s) { return s["cover"] == 0; }) &&
           record["ax"]["regions"].empty();
  };
  Json out;
  for (int attempt = 0; attempt < 3 && (attempt == 0 || every_sample_blank(out)); ++attempt) {
    out = record_with_watcher(session, 4, [&] {
      window.click(session, "save");
      const auto [x, y] = window.centres.at("entry");
      session.output({"xdotool", "mousemove", std::to_string(x), std::to_string(y)});
    });
    ASSERT_TRUE(out.is_object()) << out.dump();
  }
  const std::string text = json::write(out);
  EXPECT_EQ(out["axMissing"], false) << text;
  std::optional<uint64_t> click_t;
  bool ibeam = false;
  for (const auto& e : out["events"]) {
    if (e["k"] == "click") click_t = e["t"].get<uint64_t>();
    if (e["k"] == "move" && e.contains("c") && e["c"] == "ibeam") ibeam = true;
  }
  ASSERT_TRUE(click_t) << text;
  EXPECT_TRUE(ibeam) << "the pointer over the text entry: " << text;
  EXPECT_EQ(json::write(out["ax"]["targets"]), R"([{"t":)" + std::to_string(*click_t) + R"(,"name":"Save","role":"AXButton"}])");
  bool label = false;
  bool secure = false;
  for (const auto& r : out["ax"]["regions"]) {
    EXPECT_GT(r["to"].get<uint64_t>(), r["from"].get<uint64_t>());
    if (r["text"] == "Quarterly numbers for the board" && r["role"] == "AXStaticText") label = true;
    if (r.contains("secure")) secure = r["role"] == "AXSecureTextField" && r["text"] == "";
  }
  EXPECT_TRUE(label) << text;
  EXPECT_TRUE(secure) << text;
  EXPECT_FALSE(text.contains("hunter2")) << text;
  ASSERT_GE(out["ax"]["samples"].size(), 2u) << text;
  EXPECT_GT(out["ax"]["samples"][0]["cover"].get<double>(), 0) << text;
}

// An accessibility bus that cannot be reached (its launcher gone, say) leaves the record without
// the accessibility part; the library must not be asked anything without its connection, which
// would end the program.
TEST(RecordLogX11, AnUnreachableAccessibilityBusLeavesOnlyTheAccessibilityOut) {
  pellakin::testing::TempDir dir;
  testing::DesktopSession session(dir.path());
  if (!session.error().empty() || session.display().empty()) GTEST_SKIP() << "no desktop session: " << session.error();
  const std::string nowhere = "unix:path=" + (dir.path() / "no-bus").string();
  const Json out = record_with_watcher(session, 2, [] {}, nowhere);
  ASSERT_TRUE(out.is_object()) << out.dump();
  EXPECT_EQ(out["axMissing"], true) << out.dump();
  EXPECT_EQ(out["eventsMissing"], false) << out.dump();
}

TEST(RecordLogX11, APrivateBrowserWindowIsNeverRead) {
  pellakin::testing::TempDir dir;
  testing::DesktopSession session(dir.path());
  if (!session.error().empty() || session.display().empty()) GTEST_SKIP() << "no desktop session: " << session.error();
  AxWindow window(session, "Bank \xe2\x80\x94 Private Browsing", "firefox");
  ASSERT_TRUE(window.error.empty()) << window.error;
  const Json out = record_with_watcher(session, std::nullopt, [&] { window.click(session, "save"); });
  ASSERT_TRUE(out.is_object()) << out.dump();
  const std::string text = json::write(out);
  EXPECT_EQ(out["axMissing"], false) << text;
  EXPECT_TRUE(std::ranges::any_of(out["events"], [](const Json& e) { return e["k"] == "click"; })) << text;
  EXPECT_TRUE(out["ax"]["targets"].empty()) << text;
  EXPECT_TRUE(out["ax"]["regions"].empty()) << text;
  ASSERT_FALSE(out["ax"]["samples"].empty()) << text;
  for (const auto& s : out["ax"]["samples"]) {
    EXPECT_EQ(s["thin"], true) << text;
    EXPECT_EQ(s["cover"], 0.0) << text;
  }
}

TEST(RecordLogX11, AWindowWithoutAClassIsNamedByItsProgram) {
  pellakin::testing::TempDir dir;
  testing::DesktopSession session(dir.path());
  if (!session.error().empty() || session.display().empty()) GTEST_SKIP() << "no desktop session: " << session.error();
  AxWindow window(session, "A window without a class", "classless");
  ASSERT_TRUE(window.error.empty()) << window.error;
  const std::string id = session.output({"xdotool", "getactivewindow"});
  ASSERT_FALSE(id.empty());
  session.output({"xprop", "-id", std::string(text::trim(id)), "-remove", "WM_CLASS"});
  const Json out = record_with_watcher(session, std::nullopt, [] {});
  ASSERT_TRUE(out.is_object()) << out.dump();
  std::vector<std::string> apps;
  for (const auto& e : out["events"])
    if (e["k"] == "app") apps.push_back(e["app"]);
  // The kernel keeps the first 15 bytes of a program's name.
  EXPECT_EQ(apps, (std::vector<std::string>{"corvessa-ax-win"})) << json::write(out);
}

TEST(RecordLogX11, ABadRectangleIsRefused) {
  for (const char* rect : {"0,0,0,800", "1,2,3", "a,b,c,d", "0,0,10,10,5"}) {
    process::Command tool(capture_tool_path());
    tool.arg("record-log").arg("--rect").arg(rect);
    auto run = process::run(tool);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->status.code, 1) << rect;
    EXPECT_TRUE(run->err.contains("invalid rectangle")) << rect << ": " << run->err;
  }
}

TEST(RecordLogX11, KeysymsMapToTheNamedKeyCodes) {
  struct Case {
    unsigned long keysym;
    uint16_t code;
  };
  for (const auto& c : std::vector<Case>{{'a', 0}, {'A', 0}, {'s', 1}, {'4', 21}, {0xff1b, 53}, {0xffbe, 122}, {0xff52, 126},
                                         {0xffe3, 0xFFFF}, {0x20ac, 0xFFFF}})
    EXPECT_EQ(mac_key_code_for_keysym(c.keysym), c.code) << std::hex << c.keysym;
}

// The watcher's tree in this process, read through an accessibility reader of the session.
struct ReaderDesk {
  pellakin::testing::TempDir dir;
  testing::DesktopSession session{dir.path()};
  std::optional<AxWindow> window;

  ReaderDesk() {
    if (!session.error().empty() || session.display().empty()) return;
    ::setenv("DISPLAY", session.display().c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", session.bus_address().c_str(), 1);
    ::unsetenv("AT_SPI_BUS_ADDRESS");
    // This test program has no side modes; the capture tool's reader is the program's.
    platform::set_accessibility_reader_program(capture_tool_path());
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
  auto tree = platform::make_reader_ax_tree();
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
  platform::set_accessibility_reader_program("/nonexistent/corvessa-reader");
  auto tree = platform::make_reader_ax_tree();
  EXPECT_FALSE(tree->trusted());
  EXPECT_EQ(tree->focused(), std::nullopt);
  EXPECT_FALSE(platform::read_browser_front_tab({"com.google.Chrome", 1, "", std::nullopt}, 100).bus);
  platform::set_accessibility_reader_program(capture_tool_path());
}

}  // namespace
}  // namespace pellakin::desktop::video::capture
