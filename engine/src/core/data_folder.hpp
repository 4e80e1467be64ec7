#pragma once
// Where the engine keeps its files, how one engine process claims a data folder, and the
// folder hygiene of every opening (permissions, leftovers of a stopped process).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/fs/fd.hpp"

namespace pellakin::core {

// PELLAKIN_DATA_DIR when set and not empty (as given); else on Linux
// $XDG_DATA_HOME/com.pellakin.app (an absolute XDG_DATA_HOME only), else
// $HOME/.local/share/com.pellakin.app; on macOS $HOME/Library/Application Support/com.pellakin.app.
// Nothing when none of these is known.
std::optional<std::filesystem::path> default_data_dir();

// The command that starts the engine on `data_dir`, for a next step told in words: "pellakin
// serve", with "--data-dir DIR" for any folder but the default one.
std::string serve_command_for(const std::filesystem::path& data_dir);

// The start of lock_serve_folder's refusal when another engine holds the folder.
inline constexpr std::string_view another_serve_text = "Another pellakin serve is already using";

// Opens "serve.lock" in the folder (0600, close-on-exec) and takes an exclusive advisory lock on
// it without waiting. The lock lasts as long as the returned descriptor is open.
Result<UniqueFd> lock_serve_folder(const std::filesystem::path& data_dir);

// The folder 0700, and "pellakin.sqlite3" created 0600 when missing, so the database never exists
// with wider permissions.
Status secure_data_folder(const std::filesystem::path& data_dir);

// The folder made (0700) when missing, then secured; what fails in the words every mode that
// opens a data folder says: "could not create DIR: …", or "cannot use DIR as the data folder: …"
// for one that is there but cannot be written (a read-only disk).
Status prepare_data_folder(const std::filesystem::path& data_dir);

// The line `serve` and its actions print after such a refusal: what a person does next.
inline constexpr std::string_view data_folder_hint = "Name a folder you may write with --data-dir PATH or PELLAKIN_DATA_DIR.";

// Removes the working folders of exports and imports that a stopped process left behind
// ("export-tmp-*", "import-tmp-*"; a link of such a name is removed itself, a plain file stays).
void sweep_transfer_leftovers(const std::filesystem::path& data_dir);

// Removes "run", "hook-state" and "tool-output" with everything in them.
void remove_work_folders(const std::filesystem::path& data_dir);

}  // namespace pellakin::core
