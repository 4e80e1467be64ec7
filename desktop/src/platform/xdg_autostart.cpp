#include "desktop/src/platform/xdg_autostart.hpp"

#include <cstdlib>
#include <fmt/format.h>
#include <sstream>

#include "base/fs/files.hpp"
#include "base/process/self.hpp"
#include "base/text/utf8.hpp"

namespace pellakin::desktop {

Result<std::filesystem::path> autostart_entry_path() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  std::filesystem::path base;
  if (config && *config == '/') {
    base = config;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || *home != '/') return std::unexpected("the home folder is not known (HOME)");
    base = std::filesystem::path(home) / ".config";
  }
  return base / "autostart" / "app.corvessa.desktop.desktop";
}

Result<bool> autostart_entry_enabled(const std::filesystem::path& entry) {
  auto read = fs::read_file_if_exists(entry);
  if (!read) return std::unexpected(read.error());
  if (!*read) return false;
  // A session's own settings switch the entry off without removing it: GNOME writes
  // X-GNOME-Autostart-enabled=false into it, others Hidden=true. Only the main group counts, and
  // blanks around the "=" are allowed.
  std::istringstream lines(**read);
  bool main_group = false;
  for (std::string line; std::getline(lines, line);) {
    const std::string_view trimmed = text::trim_ascii(line);
    if (trimmed.starts_with('[')) {
      main_group = trimmed == "[Desktop Entry]";
      continue;
    }
    const auto equals = trimmed.find('=');
    if (!main_group || equals == std::string_view::npos) continue;
    const std::string_view key = text::trim_ascii(trimmed.substr(0, equals));
    const std::string_view value = text::trim_ascii(trimmed.substr(equals + 1));
    if ((key == "Hidden" && value == "true") || (key == "X-GNOME-Autostart-enabled" && value == "false")) return false;
  }
  return true;
}

std::filesystem::path autostart_program(const std::filesystem::path& exe) {
  const auto lib = exe.parent_path();
  const auto link = lib.parent_path().parent_path() / "bin" / exe.filename();
  std::error_code ec;
  if (lib.filename() == "corvessa" && std::filesystem::is_symlink(link, ec) &&
      std::filesystem::equivalent(link, exe, ec))
    return link;
  return exe;
}

std::string autostart_exec_line(const std::filesystem::path& program) {
  const std::string text = program.string();
  std::string quoted;
  bool plain = true;
  for (char c : text) {
    const bool reserved = std::string_view(" \t\n\"'\\><~|&;$*?#()`%=").find(c) != std::string_view::npos;
    plain = plain && !reserved;
    // Inside the quotes these four are escaped, and a percent sign is doubled (a field code
    // otherwise); the entry's own string rules then double each backslash again.
    if (c == '"' || c == '`' || c == '$') quoted += "\\\\";
    if (c == '\\') quoted += "\\\\\\";
    if (c == '%') quoted += '%';
    quoted += c;
  }
  return "Exec=" + (plain ? text : "\"" + quoted + "\"") + " --hidden";
}

Status write_autostart_entry(const std::filesystem::path& entry, bool enabled) {
  std::error_code ec;
  if (!enabled) {
    std::filesystem::remove(entry, ec);
    if (ec) return std::unexpected(fmt::format("{}: {}", entry.string(), ec.message()));
    return {};
  }
  std::filesystem::create_directories(entry.parent_path(), ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", entry.parent_path().string(), ec.message()));
  const auto exe = process::current_exe();
  if (!exe) return std::unexpected(std::string("the program's own path is not known"));
  return fs::write_file_atomic(entry,
                               "[Desktop Entry]\n"
                               "Type=Application\n"
                               "Name=Corvessa\n" +
                                   autostart_exec_line(autostart_program(*exe)) +
                                   "\n"
                                   "Terminal=false\n"
                                   "X-GNOME-Autostart-enabled=true\n",
                               0644);
}

}  // namespace pellakin::desktop
