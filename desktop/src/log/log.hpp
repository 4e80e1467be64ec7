#pragma once
// The desktop program's logger: records with a level and a target (the module path of the code
// that logged), filtered by CORVESSA_LOG and written as one line each through the LogFile.
//
// CORVESSA_LOG: comma-separated directives, each a level, a target or target=level, optionally
// followed by "/" and a regular expression that a message must match. Unset: "info".
#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/log/log_file.hpp"

namespace pellakin::desktop::log {

enum class Level { off = 0, error, warn, info, debug, trace };

// The targets are the names log readers filter on; they stay when the code that logs moves.
inline constexpr std::string_view kApp = "corvessa_desktop_lib";
inline constexpr std::string_view kStore = "corvessa_desktop_lib::store";
inline constexpr std::string_view kCore = "corvessa_desktop_lib::core";
inline constexpr std::string_view kVoiceCtl = "corvessa_desktop_lib::voice::ctl";
inline constexpr std::string_view kVoiceRecorder = "corvessa_desktop_lib::voice::recorder";
inline constexpr std::string_view kUpdate = "corvessa_desktop_lib::update";
inline constexpr std::string_view kVideo = "corvessa_desktop_lib::video";
inline constexpr std::string_view kVideoConfirm = "corvessa_desktop_lib::video::confirm";
inline constexpr std::string_view kVideoDevice = "corvessa_desktop_lib::video::device";
inline constexpr std::string_view kTimeCmds = "corvessa_desktop_lib::timecmds";
// The tracker thread and the time database's writer.
inline constexpr std::string_view kTracker = "corvessa_desktop_lib::tracker::engine";

struct Filter {
  struct Directive {
    std::string target;  // empty: every target
    Level level = Level::trace;
  };
  std::vector<Directive> directives;  // the longest matching target decides
  std::optional<std::string> message_pattern;

  // Unreadable directives are skipped; `warnings` gets one text for each.
  static Filter parse(std::string_view spec, std::vector<std::string>* warnings = nullptr);
  bool enabled(Level level, std::string_view target) const;
};

// One record as it is written: "[2026-01-05T09:30:00Z INFO  target] message\n", further lines of
// the message indented by four blanks.
std::string format_record(int64_t unix_seconds, Level level, std::string_view target, std::string_view message);

// Installs the process-wide logger (once; a second call is ignored).
void install(Filter filter, LogFile file);
// Reads CORVESSA_LOG, reporting unreadable directives on standard error, and installs.
void install_from_environment(LogFile file);

// The installed logger writes to `file` from now on (a start that waited for its folders opens
// its log only once they are its own).
void use_file(LogFile file);

// Why the installed logger writes no file (LogFile::failure), for the user to be told.
std::optional<std::string> file_failure();

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::error, target)) write(Level::error, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::warn, target)) write(Level::warn, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::info, target)) write(Level::info, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::debug, target)) write(Level::debug, target, fmt::format(f, std::forward<A>(a)...));
}

}  // namespace pellakin::desktop::log
