#include "engine/src/sandbox/held_settings.hpp"

#include <fmt/format.h>

#include <vector>

#include "engine/src/sandbox/paths.hpp"
#include "engine/src/sandbox/profile_lists.hpp"

namespace pellakin::sandbox {

namespace {

// The claude folder is the run's own program's: its reads and writes there are everyday work.
bool told(std::string_view name) { return name != ".claude"; }

// Whether the path word `word` (quotes taken off), which ends in a held name, lies in the
// agent's folders.
bool in_agents_folders(std::string word, const RunFolders& at) {
  std::erase_if(word, [](char c) { return c == '"' || c == '\''; });
  std::string path;
  for (std::string_view home : {"~/", "$HOME/", "${HOME}/"})
    if (word.starts_with(home)) path = join_path(at.home, word.substr(home.size()));
  for (std::string_view pwd : {"$PWD/", "${PWD}/"})
    if (word.starts_with(pwd)) path = join_path(at.cwd, word.substr(pwd.size()));
  if (path.empty() && word.starts_with('$')) return true;
  if (path.empty()) path = word.starts_with('/') ? word : join_path(at.cwd, word);
  const std::string held = canonicalize_lenient(normalize_lexically(path));
  for (const auto& root : at.roots)
    if (path_within(held, canonicalize_lenient(root))) return true;
  return false;
}

// The first held folder or file named as a path component in `text`, in the agent's folders.
std::optional<std::string> named_folder(std::string_view text, const RunFolders& at) {
  std::vector<std::string_view> names(kRootSettingsFolders.begin(), kRootSettingsFolders.end());
  names.insert(names.end(), kRootSettingsFiles.begin(), kRootSettingsFiles.end());
  constexpr std::string_view kWordEnds = " \t=<>;|&()";
  for (auto name : names) {
    if (!told(name)) continue;
    for (std::size_t at_name = text.find(name); at_name != std::string_view::npos; at_name = text.find(name, at_name + 1)) {
      const std::size_t end = at_name + name.size();
      const bool starts = at_name == 0 || std::string_view("/ \t\"'=").find(text[at_name - 1]) != std::string_view::npos;
      const bool ends = end == text.size() || std::string_view("/ \t\"'").find(text[end]) != std::string_view::npos;
      if (!starts || !ends) continue;
      const std::size_t word = text.find_last_of(kWordEnds, at_name);
      const std::size_t from = word == std::string_view::npos ? 0 : word + 1;
      if (in_agents_folders(std::string(text.substr(from, end - from)), at)) return std::string(name);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> settings_folder_of_path(std::string_view path, const RunFolders& at) {
  return named_folder(path, at);
}

std::optional<std::string> settings_folder_written_by(std::string_view command, const RunFolders& at) {
  static constexpr std::string_view kWriters[] = {">", "tee ", "cp ", "mv ", "sed -i", "rm ", "touch ", "mkdir ",
                                                  "ln ", "install ", "truncate ", "chmod ", "dd "};
  bool writes = false;
  for (auto w : kWriters) writes = writes || command.find(w) != std::string_view::npos;
  return writes ? named_folder(command, at) : std::nullopt;
}

std::string held_settings_notice(std::string_view folder) {
  return fmt::format(
      "The sandbox keeps {} read-only in this agent's folders (your editor and other agent programs run what "
      "those settings name), so the run's change there did not happen.",
      folder);
}

}  // namespace pellakin::sandbox
