#include "engine/src/run/child_record.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

#include "base/fs/fd.hpp"
#include "base/fs/files.hpp"
#include "base/process/proc_info.hpp"
#include "base/rt/runtime.hpp"

namespace pellakin::run {
namespace {

constexpr const char* kFileName = "running-children";

// One line per group: "group leader-start-ticks"; the first line is the boot id, as the ticks
// count from the machine's start. Blank lines after them pad a shorter record over a longer one.
struct Recorded {
  std::map<pid_t, uint64_t> groups;
  bool write_queued = false;  // a rewrite after a group went waits on the blocking pool
  UniqueFd file;              // the record, kept open and rewritten in place
  std::size_t length = 0;     // its size: every rewrite covers all of it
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

std::string read_boot_id() {
  std::string id = read_text("/proc/sys/kernel/random/boot_id");
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id;
}

// Read once: it changes only with the machine's start.
const std::string& boot_id() {
  static const std::string id = read_boot_id();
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

// The process's group and start time, from /proc/<pid>/stat.
std::optional<ProcStat> proc_stat(pid_t pid) {
  std::string text = read_text(fmt::format("/proc/{}/stat", pid));
  auto links = process::links_from_stat(static_cast<uint32_t>(pid), text);
  auto start = process::start_ticks_from_stat(text);
  if (!links || !start) return std::nullopt;
  return ProcStat{static_cast<pid_t>(links->group), *start};
}

// The open record, made again when it is missing or was removed under us.
bool open_record(const std::filesystem::path& path, Recorded& rec) {
  struct stat st {};
  if (rec.file && ::fstat(rec.file.get(), &st) == 0 && st.st_nlink > 0) return true;
  rec.file.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!rec.file || ::fstat(rec.file.get(), &st) != 0 || !S_ISREG(st.st_mode) || ::fchmod(rec.file.get(), 0600) != 0) {
    rec.file.reset();
    return false;
  }
  rec.length = static_cast<std::size_t>(st.st_size);
  return true;
}

// Rewritten in place by one write, a shorter text padded with blank lines to the old size, so
// that the file holds a whole record at every moment the engine can be killed, and a turn's
// start and end cost no new file and no rename.
void write_record(const std::filesystem::path& data_dir, Recorded& rec) {
  const auto path = data_dir / kFileName;
  if (!open_record(path, rec)) return;
  std::string text = boot_id() + "\n";
  for (const auto& [group, start] : rec.groups) text += fmt::format("{} {}\n", group, start);
  if (text.size() < rec.length) text.append(rec.length - text.size(), '\n');
  // A lost record only means the next start cannot end these groups: nothing to report. Not
  // flushed: it only counts in this boot, and a crash of the engine alone loses no written page.
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::pwrite(rec.file.get(), text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      rec.file.reset();
      return;
    }
    done += static_cast<std::size_t>(n);
  }
  rec.length = std::max(rec.length, text.size());
}

}  // namespace

void record_child_group(const std::filesystem::path& data_dir, pid_t group) {
  // An engine state with no data folder (a test's) keeps no record.
  if (group < 2 || data_dir.empty()) return;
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
  // Only the next engine's start reads the file, and a group in it that has ended leaves
  // nothing there to end: the rewrite need not hold up the end of a run. It writes what is
  // recorded when it runs, so several ends in a row cost one write.
  if (it->second.write_queued) return;
  it->second.write_queued = true;
  rt::submit_blocking([data_dir] {
    std::lock_guard held(record_lock());
    auto at = records().find(data_dir);
    if (at == records().end() || !at->second.write_queued) return;
    at->second.write_queued = false;
    write_record(data_dir, at->second);
  });
}

namespace {

std::filesystem::path& record_folder() {
  static std::filesystem::path folder;
  return folder;
}

}  // namespace

std::filesystem::path engine_record_folder() {
  std::lock_guard lock(record_lock());
  return record_folder();
}

std::size_t end_children_of_last_engine(const std::filesystem::path& data_dir) {
  const auto path = data_dir / kFileName;
  const std::string text = read_text(path);
  std::error_code ec;
  std::filesystem::remove(path, ec);
  {
    std::lock_guard lock(record_lock());
    records().erase(data_dir);
    record_folder() = data_dir;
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
