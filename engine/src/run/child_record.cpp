#include "engine/src/run/child_record.hpp"

#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/fs/files.hpp"

namespace pellakin::run {
namespace {

constexpr const char* kFileName = "running-children";

// One line per group: "group leader-start-ticks"; the first line is the boot id, as the ticks
// count from the machine's start.
struct Recorded {
  std::map<pid_t, uint64_t> groups;
};

std::mutex& record_lock() {
  static std::mutex m;
  return m;
}

// Per data folder: several engines (tests) may live in one process.
std::map<std::filesystem::path, Recorded>& records() {
  static std::map<std::filesystem::path, Recorded> all;
  return all;
}

// Empty when the file is missing or cannot be read.
std::string read_text(const std::filesystem::path& path) { return fs::read_file(path).value_or(std::string()); }

// Read once: it names this boot, and every child's record starts with it.
const std::string& boot_id() {
  static const std::string id = [] {
    std::string text = read_text("/proc/sys/kernel/random/boot_id");
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }();
  return id;
}

template <class T>
std::optional<T> number(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

struct ProcStat {
  pid_t group = 0;
  uint64_t start = 0;  // clock ticks since boot
};

// Fields of /proc/<pid>/stat after the command name, which may itself hold ") ".
std::optional<ProcStat> proc_stat(pid_t pid) {
  std::string text = read_text(fmt::format("/proc/{}/stat", pid));
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string_view> fields;
  std::string_view rest = std::string_view(text).substr(close + 1);
  while (!rest.empty()) {
    const std::size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const std::size_t end = std::min(rest.find(' '), rest.size());
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  // state ppid pgrp ... starttime is the 20th field after the name.
  if (fields.size() < 20) return std::nullopt;
  auto group = number<pid_t>(fields[2]);
  auto start = number<uint64_t>(fields[19]);
  if (!group || !start) return std::nullopt;
  return ProcStat{*group, *start};
}

void write_record(const std::filesystem::path& data_dir, const Recorded& rec) {
  const auto path = data_dir / kFileName;
  if (rec.groups.empty()) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return;
  }
  std::string text = boot_id() + "\n";
  for (const auto& [group, start] : rec.groups) text += fmt::format("{} {}\n", group, start);
  // A lost record only means the next start cannot end these groups: nothing to report. Not
  // flushed: it only counts in this boot, and a crash of the engine alone loses no written page.
  (void)fs::write_file_replacing(path, text, 0600);
}

}  // namespace

void record_child_group(const std::filesystem::path& data_dir, pid_t group) {
  if (group < 2) return;
  auto stat = proc_stat(group);
  if (!stat) return;  // already gone
  std::lock_guard lock(record_lock());
  auto& rec = records()[data_dir];
  rec.groups[group] = stat->start;
  write_record(data_dir, rec);
}

void forget_child_group(const std::filesystem::path& data_dir, pid_t group) {
  std::lock_guard lock(record_lock());
  auto it = records().find(data_dir);
  if (it == records().end() || it->second.groups.erase(group) == 0) return;
  write_record(data_dir, it->second);
}

std::size_t end_children_of_last_engine(const std::filesystem::path& data_dir) {
  const auto path = data_dir / kFileName;
  const std::string text = read_text(path);
  std::error_code ec;
  std::filesystem::remove(path, ec);
  {
    std::lock_guard lock(record_lock());
    records().erase(data_dir);
  }
  std::istringstream lines(text);
  std::string line;
  // Another boot: every process of the last engine has ended with it.
  if (!std::getline(lines, line) || line.empty() || line != boot_id()) return 0;
  std::map<pid_t, uint64_t> groups;
  while (std::getline(lines, line)) {
    const std::size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    auto group = number<pid_t>(std::string_view(line).substr(0, space));
    auto start = number<uint64_t>(std::string_view(line).substr(space + 1));
    if (!group || !start || *group < 2 || *group == ::getpgrp()) continue;
    // A leader that runs but started at another time: the number is another program's now, and
    // while it leads, no member of the recorded group can be left.
    if (auto leader = proc_stat(*group); leader && leader->start != *start) continue;
    groups[*group] = *start;
  }
  if (groups.empty()) return 0;
  std::size_t ended = 0;
  const pid_t self = ::getpid();
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    auto pid = number<pid_t>(entry.path().filename().string());
    if (!pid || *pid == self) continue;
    auto stat = proc_stat(*pid);
    if (!stat) continue;
    auto it = groups.find(stat->group);
    // Members of the group started after its leader, never before.
    if (it == groups.end() || stat->start < it->second) continue;
      if (::kill(*pid, SIGKILL) == 0) ++ended;
  }
  return ended;
}

}  // namespace pellakin::run
