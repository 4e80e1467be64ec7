#include "desktop/src/runner/engine_env.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include "base/text/utf8.hpp"

namespace pellakin::desktop::runner {

std::map<std::string, std::string> engine_env_filter(char** environment) {
  static constexpr std::array<std::string_view, 14> kept = {
      "PATH", "HOME", "USER", "LOGNAME", "SHELL", "LANG", "LC_ALL", "LC_CTYPE", "TMPDIR",
      "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY"};
  std::map<std::string, std::string> out;
  for (char** entry = environment; entry && *entry; ++entry) {
    std::string_view text(*entry);
    auto eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    auto key = text.substr(0, eq);
    auto value = text.substr(eq + 1);
    if (std::find(kept.begin(), kept.end(), key) == kept.end()) continue;
    if (!text::is_valid_utf8(key) || !text::is_valid_utf8(value)) continue;
    out.emplace(std::string(key), std::string(value));
  }
  std::vector<std::string> folders;
  if (auto path = out.find("PATH"); path != out.end()) {
    std::string_view rest = path->second;
    while (true) {
      auto colon = rest.find(':');
      auto part = rest.substr(0, colon);
      if (!part.empty()) folders.emplace_back(part);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  std::vector<std::string> candidates;
  if (auto home = out.find("HOME"); home != out.end() && home->second.starts_with("/"))
    candidates.push_back(home->second + "/.local/bin");
  for (const char* folder : {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"})
    candidates.emplace_back(folder);
  for (auto& candidate : candidates)
    if (std::find(folders.begin(), folders.end(), candidate) == folders.end()) folders.push_back(candidate);
  std::string joined;
  for (const auto& folder : folders) {
    if (!joined.empty()) joined += ':';
    joined += folder;
  }
  out["PATH"] = joined;
  return out;
}

}  // namespace pellakin::desktop::runner
