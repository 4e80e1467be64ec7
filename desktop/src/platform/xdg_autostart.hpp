#pragma once
// Launch at login through the XDG autostart folder: one .desktop entry that starts the program
// for the menu bar only.
#include <filesystem>

#include "base/core/result.hpp"

namespace pellakin::desktop {

// "$XDG_CONFIG_HOME/autostart/app.corvessa.desktop.desktop" (~/.config when unset).
Result<std::filesystem::path> autostart_entry_path();

// Enabled means the entry exists and is not marked "Hidden=true".
Result<bool> autostart_entry_enabled(const std::filesystem::path& entry);
// Writes the entry (Exec=corvessa-desktop --hidden) or removes it.
Status write_autostart_entry(const std::filesystem::path& entry, bool enabled);

}  // namespace pellakin::desktop
