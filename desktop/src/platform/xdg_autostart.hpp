#pragma once
// Launch at login through the XDG autostart folder: one .desktop entry that starts the program
// for the menu bar only.
#include <filesystem>
#include <string>

#include "base/core/result.hpp"

namespace pellakin::desktop {

// "$XDG_CONFIG_HOME/autostart/app.corvessa.desktop.desktop" (~/.config when unset).
Result<std::filesystem::path> autostart_entry_path();

// Enabled means the entry exists and is not marked "Hidden=true".
Result<bool> autostart_entry_enabled(const std::filesystem::path& entry);
// The path a login's autostart starts for the program running from `exe` (its real file): the
// installation's link in bin/ when there is one that leads to it (bin/corvessa-desktop ->
// ../lib/corvessa/corvessa-desktop), else the file itself (a source build). A session's autostart
// searches no build folder, so the bare name would start nothing.
std::filesystem::path autostart_program(const std::filesystem::path& exe);
// The entry's Exec line for `program`, quoted as desktop entries quote an argument.
std::string autostart_exec_line(const std::filesystem::path& program);
// Writes the entry (Exec=PROGRAM --hidden, the running program's path) or removes it.
Status write_autostart_entry(const std::filesystem::path& entry, bool enabled);

}  // namespace pellakin::desktop
