#pragma once
// The program's own icon for the tray: its name in the icon theme, the theme folder that holds it
// when the program runs from its build or stage tree rather than an installed prefix, and the
// picture itself for panels that read no theme.
#include <cstdint>
#include <string>
#include <vector>

namespace pellakin::desktop {

struct IconPixmap {
  int width = 0, height = 0;
  std::vector<uint8_t> argb;  // ARGB32 in network byte order, row by row
};

struct ProgramIcon {
  std::string name;        // the icon theme name, "app.corvessa.desktop"
  std::string theme_path;  // the icon theme root beside the program; empty when none was found
  std::vector<IconPixmap> pixmaps;
};

// Looks beside the executable: `icons/` (the build tree) and `../../share/icons/` (the stage and
// installed layouts). Never fails: what is not found stays empty, and the panel then looks the
// name up in the system's theme.
ProgramIcon find_program_icon(const std::string& name);

}  // namespace pellakin::desktop
