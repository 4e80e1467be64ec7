#pragma once
// Installing the update found: download beside the install folder, signature check against the
// built-in key, unpacked there, a recording waited for, the engine stopped, the folder swapped by
// rename, the program ended as a quit ends it and the new version started in its place with the
// same arguments. Every other ending reports through the phase and a notification.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/core/result.hpp"
#include "desktop/src/platform/shell.hpp"
#include "desktop/src/update/update_check.hpp"

namespace pellakin::desktop::update {

// The arguments the program was started with, for the restart after an install.
void set_restart_arguments(std::vector<std::string> argv);

// Once the program's exit has run: an install that finished asked for its new version, which is
// started here in this process's place. Returns the reason when it could not be started, and
// nothing when no install asked.
std::optional<std::string> restart_if_installed();

// Starts the install task unless one runs already.
void start_update_install(Shell& shell);

// Blocking: fetches the offered archive next to `install_dir`, checks its signature and that it
// holds the program `program` to start, and unpacks it into a folder beside it, whose path it
// returns. Nothing in `install_dir` changes. What earlier tries whose program has ended left
// beside it (their staged folders and archives) is removed first.
Result<std::filesystem::path> stage_update(const Updater& updater, const UpdateOffer& offer,
                                           const std::filesystem::path& install_dir,
                                           const std::filesystem::path& program);
// Blocking: the staged folder takes the place of `install_dir`, the old one removed; on a failure
// `install_dir` is as it was and the staged folder is gone.
Status put_update_in_place(const std::filesystem::path& install_dir, const std::filesystem::path& staged);

}  // namespace pellakin::desktop::update
