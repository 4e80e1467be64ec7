#pragma once
// Where the application keeps its files on Linux, by the XDG base-directory rules: data in
// $XDG_DATA_HOME/app.corvessa.desktop (~/.local/share/…), the log in $XDG_STATE_HOME/…
// (~/.local/state/…). Nothing when neither the variable nor HOME is set.
#include <filesystem>
#include <optional>

namespace pellakin::desktop {

std::optional<std::filesystem::path> app_data_folder();
std::optional<std::filesystem::path> app_log_folder();

}  // namespace pellakin::desktop
