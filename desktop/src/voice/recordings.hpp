#pragma once
// The crash-safe recording folders, named by UUIDs, that an earlier run may have left.
#include <filesystem>
#include <optional>
#include <string>

namespace pellakin::desktop::voice {

// The next entry of the listing that is a real folder (a symbolic link is never one) with a UTF-8
// UUID name; none at the listing's end. Entries that cannot be read are skipped.
std::optional<std::string> recording_folder_names(std::filesystem::directory_iterator& listing);

}  // namespace pellakin::desktop::voice
