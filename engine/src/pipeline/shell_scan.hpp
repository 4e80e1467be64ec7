#pragma once
// Reading aids for the shell commands and texts of a run: commands split into words (nothing is
// ever run or expanded), path words turned into the folders they name, pull-request addresses
// found in a text. Used to tell which folders and pull requests a run worked on.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pellakin::pipeline {

using ShellCommand = std::vector<std::string>;

// A command of text::split_shell_commands (base/text/shell_word.hpp): its words.
// The words after leading assignments and wrappers ("command", "sudo", "exec", "time", "nohup").
std::vector<std::string> skip_command_prefix(const std::vector<std::string>& words);

// "~", "$HOME" and "${HOME}" (alone or before "/") as the home folder; nothing for a word holding
// another "$", a "*" or a backquote, or beginning with "~" otherwise; else the word as it is.
std::optional<std::filesystem::path> expand_home_word(std::string_view word, const std::filesystem::path& home);

// The existing folder a path word names, or the folder holding the file it names; a path that
// does not exist falls back to its nearest existing ancestor unless it holds "..".
std::optional<std::filesystem::path> resolve_folder_word(std::string_view word, const std::filesystem::path& cwd,
                                                         const std::filesystem::path& home);
// The canonical folder a path word names, only when it exists as a folder.
std::optional<std::filesystem::path> resolve_existing_folder(std::string_view word, const std::filesystem::path& cwd,
                                                             const std::filesystem::path& home);

// Folders with flag bits, each folder once, in order of first appearance.
using FolderFlags = std::vector<std::pair<std::filesystem::path, uint8_t>>;
void add_folder_flag(FolderFlags& list, const std::filesystem::path& folder, uint8_t flags);

struct PrAddress {
  std::string repo;  // "owner/name"
  uint64_t number = 0;
  bool operator==(const PrAddress&) const = default;
};
// Every GitHub pull-request web address in the text, in order; a number past 64 bits is passed over.
std::vector<PrAddress> find_pr_addresses(std::string_view text);

// "opened" 1, "closed" 2, "merged" 3; nothing for any other word.
std::optional<int> pr_action_rank(std::string_view action);

}  // namespace pellakin::pipeline
