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

}  // namespace
}  // namespace pellakin::desktop
