#include "desktop/src/platform/xdg_autostart.hpp"

#include <gtest/gtest.h>

#include "base/testing/temp_dir.hpp"

namespace pellakin::desktop {
namespace {

namespace stdfs = std::filesystem;

// The program a login starts: the installation's bin link where it leads to the running file,
// else that file itself; never a bare name.
TEST(XdgAutostart, TheEntryStartsTheRunningProgramByAPathTheLoginCanFollow) {
  pellakin::testing::TempDir root;
  const auto installed = root / "usr/lib/corvessa/corvessa-desktop";
  root.write("usr/lib/corvessa/corvessa-desktop", "x");
  stdfs::create_directories(root / "usr/bin");
  stdfs::create_symlink("../lib/corvessa/corvessa-desktop", root / "usr/bin/corvessa-desktop");
  // A link in bin/ to another copy is not this program's.
  root.write("opt/lib/corvessa/corvessa-desktop", "x");
  root.write("other/corvessa-desktop", "y");
  stdfs::create_directories(root / "opt/bin");
  stdfs::create_symlink(root / "other/corvessa-desktop", root / "opt/bin/corvessa-desktop");
  root.write("src/build/desktop/corvessa-desktop", "x");
  const struct {
    stdfs::path exe, started;
  } cases[] = {
      {installed, root / "usr/bin/corvessa-desktop"},
      {root / "opt/lib/corvessa/corvessa-desktop", root / "opt/lib/corvessa/corvessa-desktop"},
      {root / "src/build/desktop/corvessa-desktop", root / "src/build/desktop/corvessa-desktop"},
  };
  for (const auto& c : cases) EXPECT_EQ(autostart_program(c.exe), c.started) << c.exe;

  const struct {
    const char* path;
    const char* line;
  } lines[] = {
      {"/usr/bin/corvessa-desktop", "Exec=/usr/bin/corvessa-desktop --hidden"},
      {"/home/ada/my builds/corvessa-desktop", R"(Exec="/home/ada/my builds/corvessa-desktop" --hidden)"},
      {"/home/ada/100%/a$b/corvessa-desktop", R"(Exec="/home/ada/100%%/a\\$b/corvessa-desktop" --hidden)"},
      {R"(/home/a\b/corvessa-desktop)", R"(Exec="/home/a\\\\b/corvessa-desktop" --hidden)"},
  };
  for (const auto& l : lines) EXPECT_EQ(autostart_exec_line(l.path), l.line);
}

// The entry the session's own settings switched off is off, though its file is still there; a
// key of another group, or a value that only begins alike, leaves it on.
TEST(XdgAutostart, AnEntryTheSessionSwitchedOffReadsOff) {
  pellakin::testing::TempDir root;
  const auto entry = root / "autostart/app.corvessa.desktop.desktop";
  // Unreadable counts as neither.
  auto reads = [&]() -> std::optional<bool> {
    auto enabled = autostart_entry_enabled(entry);
    return enabled ? std::optional<bool>(*enabled) : std::nullopt;
  };
  EXPECT_EQ(reads(), false);
  ASSERT_TRUE(write_autostart_entry(entry, true));
  EXPECT_EQ(reads(), true);
  const std::string head = "[Desktop Entry]\nType=Application\nName=Corvessa\nExec=/usr/bin/corvessa-desktop --hidden\n";
  const struct {
    std::string text;
    bool enabled;
  } cases[] = {
      {head + "X-GNOME-Autostart-enabled=false\n", false},
      {head + "X-GNOME-Autostart-enabled = false\r\n", false},
      {head + "Hidden=true\n", false},
      {head + "Hidden = true\n", false},
      {head + "X-GNOME-Autostart-enabled=true\n", true},
      {head + "Hidden=false\n", true},
      {head + "[Desktop Action quit]\nHidden=true\nX-GNOME-Autostart-enabled=false\n", true},
  };
  for (const auto& c : cases) {
    root.write("autostart/app.corvessa.desktop.desktop", c.text);
    EXPECT_EQ(reads(), c.enabled) << c.text;
  }
  // Switched on again from the menu, the entry is written anew and reads on.
  ASSERT_TRUE(write_autostart_entry(entry, true));
  EXPECT_EQ(reads(), true);
}

// The entry names the program by the path it started from, as the process keeps it: once an
// upgrade has replaced the file, the system's link to it reads "... (deleted)".
TEST(XdgAutostart, TheEntryNamesTheProgramByThePathItStartedFrom) {
  pellakin::testing::TempDir root;
  root.write("usr/lib/corvessa/corvessa-desktop", "x", 0755);
  stdfs::create_directories(root / "usr/bin");
  stdfs::create_symlink("../lib/corvessa/corvessa-desktop", root / "usr/bin/corvessa-desktop");
  const auto started = root / "usr/lib/corvessa/corvessa-desktop";
  ::setenv("PELLAKIN_TEST_EXE_PATH", started.c_str(), 1);
  const auto entry = root / "autostart/app.corvessa.desktop.desktop";
  const auto written = write_autostart_entry(entry, true);
  ::unsetenv("PELLAKIN_TEST_EXE_PATH");
  ASSERT_TRUE(written) << written.error();
  const auto text = pellakin::testing::read_file(entry);
  EXPECT_NE(text.find("\nExec=" + (root / "usr/bin/corvessa-desktop").string() + " --hidden\n"), std::string::npos)
      << text;
}

}  // namespace
}  // namespace pellakin::desktop
