#include "desktop/src/log/log.hpp"

#include <date/date.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/regex/regex.hpp"

namespace pellakin::desktop::log {
namespace {

std::optional<Level> level_named(std::string_view text) {
  std::string lower;
  for (char c : text) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lower == "off") return Level::off;
  if (lower == "error") return Level::error;
  if (lower == "warn") return Level::warn;
  if (lower == "info") return Level::info;
  if (lower == "debug") return Level::debug;
  if (lower == "trace") return Level::trace;
  return std::nullopt;
}

std::string_view trimmed_view(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool target_matches(std::string_view directive, std::string_view target) {
  return directive.empty() || target.starts_with(directive);
}

struct Logger {
  Filter filter;
  std::optional<Regex> pattern;
  Level highest = Level::off;
  std::mutex mutex;  // one record at a time, in both outputs
  LogFile file;
};

std::atomic<Logger*> g_logger{nullptr};

}  // namespace

Filter Filter::parse(std::string_view spec, std::vector<std::string>* warnings) {
  Filter filter;
  std::string_view directives = spec;
  if (auto slash = spec.find('/'); slash != std::string_view::npos) {
    filter.message_pattern = std::string(spec.substr(slash + 1));
    directives = spec.substr(0, slash);
  }
  while (!directives.empty()) {
    auto comma = directives.find(',');
    std::string_view item = trimmed_view(directives.substr(0, comma));
    directives = comma == std::string_view::npos ? std::string_view() : directives.substr(comma + 1);
    if (item.empty()) continue;
    auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = level_named(item)) filter.directives.push_back({"", *level});
      else filter.directives.push_back({std::string(item), Level::trace});
      continue;
    }
    auto level = level_named(trimmed_view(item.substr(eq + 1)));
    std::string_view target = trimmed_view(item.substr(0, eq));
    if (!level || target.empty() || item.find('=', eq + 1) != std::string_view::npos) {
      if (warnings) warnings->push_back(fmt::format("invalid logging spec '{}'", item));
      continue;
    }
    filter.directives.push_back({std::string(target), *level});
  }
  // Nothing readable (or only a message pattern): errors only.
  if (filter.directives.empty()) filter.directives.push_back({"", Level::error});
  return filter;
}

bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives)
    if (target_matches(d.target, target) && (!best || d.target.size() >= best->target.size())) best = &d;
  return best && level != Level::off && level <= best->level;
}

std::string format_record(int64_t unix_seconds, Level level, std::string_view target, std::string_view message) {
  static constexpr std::string_view names[] = {"OFF", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
  auto tp = date::sys_seconds(std::chrono::seconds(unix_seconds));
  std::string text;
  for (std::size_t i = 0; i < message.size(); ++i) {
    text += message[i];
    if (message[i] == '\n' && i + 1 < message.size()) text += "    ";
  }
  return fmt::format("[{} {:<5} {}] {}\n", date::format("%Y-%m-%dT%H:%M:%SZ", tp), names[static_cast<int>(level)],
                     target, text);
}

void install(Filter filter, LogFile file) {
  auto* logger = new Logger{std::move(filter), std::nullopt, Level::off, {}, std::move(file)};
  if (logger->filter.message_pattern) {
    if (auto re = Regex::compile(*logger->filter.message_pattern)) logger->pattern = std::move(*re);
    else std::fprintf(stderr, "warning: invalid regex filter - %s, ignoring it\n", re.error().c_str());
  }
  for (const auto& d : logger->filter.directives) logger->highest = std::max(logger->highest, d.level);
  Logger* none = nullptr;
  // Lives until the process ends: threads may log during the exit.
  if (!g_logger.compare_exchange_strong(none, logger)) delete logger;
}

void install_from_environment(LogFile file) {
  const char* spec = std::getenv("CORVESSA_LOG");
  std::vector<std::string> warnings;
  Filter filter = Filter::parse(spec ? spec : "info", &warnings);
  for (const auto& w : warnings) std::fprintf(stderr, "warning: %s, ignoring it\n", w.c_str());
  install(std::move(filter), std::move(file));
}

void use_file(LogFile file) {
  Logger* logger = g_logger.load();
  if (!logger) return;
  std::lock_guard lock(logger->mutex);
  logger->file = std::move(file);
}

std::optional<std::string> file_failure() {
  Logger* logger = g_logger.load();
  if (!logger) return std::nullopt;
  std::lock_guard lock(logger->mutex);
  return logger->file.failure();
}

bool enabled(Level level, std::string_view target) {
  Logger* logger = g_logger.load();
  if (!logger) return level <= Level::info && level != Level::off;
  return level <= logger->highest && logger->filter.enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
  Logger* logger = g_logger.load();
  if (logger && logger->pattern && !logger->pattern->is_match(message)) return;
  std::string record = format_record(std::chrono::duration_cast<std::chrono::seconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count(),
                                     level, target, message);
  if (!logger) {
    std::fputs(record.c_str(), stderr);
    return;
  }
  std::lock_guard lock(logger->mutex);
  logger->file.write(record);
}

}  // namespace pellakin::desktop::log
