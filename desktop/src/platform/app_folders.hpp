#pragma once
// Where the application keeps its files on Linux, by the XDG base-directory rules: data in
// $XDG_DATA_HOME/app.corvessa.desktop (~/.local/share/…), the log in $XDG_STATE_HOME/…
// (~/.local/state/…). Nothing when neither the variable nor HOME is set.
#include <filesystem>
#include <optional>
#include <string>

namespace pellakin::desktop {

std::optional<std::filesystem::path> app_data_folder();
// The same data folder with `home` in place of HOME; nothing unless one of them is absolute.
std::optional<std::filesystem::path> app_data_folder_for_home(const std::string& home);
// The account's home folder from the user database, or empty.
std::string passwd_home_text();
std::optional<std::filesystem::path> app_log_folder();

}  // namespace pellakin::desktop
