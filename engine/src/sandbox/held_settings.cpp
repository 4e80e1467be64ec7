#include "engine/src/sandbox/held_settings.hpp"

#include <fmt/format.h>

#include <vector>

#include "engine/src/sandbox/profile_lists.hpp"

namespace pellakin::sandbox {

namespace {

// The claude folder is the run's own program's: its reads and writes there are everyday work.
bool told(std::string_view name) { return name != ".claude"; }

// The first held folder or file named as a path component in `text`.
std::optional<std::string> named_folder(std::string_view text) {
  std::vector<std::string_view> names(kRootSettingsFolders.begin(), kRootSettingsFolders.end());
  names.insert(names.end(), kRootSettingsFiles.begin(), kRootSettingsFiles.end());
  for (auto name : names) {
    if (!told(name)) continue;
    for (std::size_t at = text.find(name); at != std::string_view::npos; at = text.find(name, at + 1)) {
      const std::size_t end = at + name.size();
      const bool starts = at == 0 || std::string_view("/ \t\"'=").find(text[at - 1]) != std::string_view::npos;
      const bool ends = end == text.size() || std::string_view("/ \t\"'").find(text[end]) != std::string_view::npos;
      if (starts && ends) return std::string(name);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> settings_folder_of_path(std::string_view path) { return named_folder(path); }

std::optional<std::string> settings_folder_written_by(std::string_view command) {
  static constexpr std::string_view kWriters[] = {">", "tee ", "cp ", "mv ", "sed -i", "rm ", "touch ", "mkdir ",
                                                  "ln ", "install ", "truncate ", "chmod ", "dd "};
  bool writes = false;
  for (auto w : kWriters) writes = writes || command.find(w) != std::string_view::npos;
  return writes ? named_folder(command) : std::nullopt;
}

std::string held_settings_notice(std::string_view folder) {
  return fmt::format(
      "The sandbox keeps {} read-only in this agent's folders (your editor and other agent programs run what "
      "those settings name), so the run's change there did not happen.",
      folder);
}

}  // namespace pellakin::sandbox
