#include "base/process/proc_info.hpp"

#include <fmt/format.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <climits>
#include <fstream>
#include <sstream>

#include "base/fs/files.hpp"
#include "base/text/split.hpp"
#include "base/text/whole_integer.hpp"

namespace pellakin::process {
namespace {

std::optional<std::string> read_proc(uint32_t pid, const char* name) {
  if (pid == 0 || pid > static_cast<uint32_t>(INT32_MAX)) return std::nullopt;
  auto text = fs::read_file(fmt::format("/proc/{}/{}", pid, name));
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace

std::optional<std::vector<ProcessLinks>> process_links() {
  DIR* d = ::opendir("/proc");
  if (!d) return std::nullopt;
  std::vector<ProcessLinks> out;
  while (auto* e = ::readdir(d)) {
    auto pid = text::parse_digits<uint32_t>(e->d_name);
    if (!pid) continue;  // not a process: "self", "sys", ...
    auto stat = read_proc(*pid, "stat");
    if (!stat) continue;
    if (auto links = links_from_stat(*pid, *stat)) out.push_back(*links);
  }
  ::closedir(d);
  return out;
}

std::optional<std::string> process_name(uint32_t pid) {
  auto name = read_proc(pid, "comm");
  if (name && !name->empty() && name->back() == '\n') name->pop_back();
  return name;
}

std::optional<uint32_t> flock_holder(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  const std::string where = fmt::format("{:02x}:{:02x}:{}", major(st.st_dev), minor(st.st_dev), st.st_ino);
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    // "5: FLOCK  ADVISORY  WRITE 4242 fe:00:1234 0 EOF"; a waiter's line has "->" after the number.
    std::istringstream words(line);
    std::string number, kind, mode, access, where_held;
    long pid = 0;
    if (!(words >> number >> kind >> mode >> access >> pid >> where_held)) continue;
    if (kind == "FLOCK" && access == "WRITE" && where_held == where && pid > 0) return static_cast<uint32_t>(pid);
  }
  return std::nullopt;
}

std::optional<uint32_t> session_of(uint32_t pid) {
  auto stat = read_proc(pid, "stat");
  return stat ? session_from_stat(*stat) : std::nullopt;
}

std::optional<std::string> stat_text(uint32_t pid) { return read_proc(pid, "stat"); }

std::optional<uint64_t> start_ticks(uint32_t pid) {
  auto stat = read_proc(pid, "stat");
  return stat ? start_ticks_from_stat(*stat) : std::nullopt;
}

std::optional<uint32_t> parent_pid(uint32_t pid) {
  auto stat = read_proc(pid, "stat");
  return stat ? parent_pid_from_stat(*stat) : std::nullopt;
}

std::optional<std::string> command_line(uint32_t pid) {
  auto args = read_proc(pid, "cmdline");
  if (!args) return std::nullopt;
  while (!args->empty() && args->back() == '\0') args->pop_back();
  if (args->empty()) {
    auto name = read_proc(pid, "comm");
    if (!name) return std::nullopt;
    while (!name->empty() && name->back() == '\n') name->pop_back();
    return "[" + *name + "]";
  }
  for (char& c : *args) {
    if (c == '\0') c = ' ';
  }
  return args;
}

std::optional<std::vector<uint32_t>> child_pids(uint32_t pid) {
  if (pid == 0 || pid > static_cast<uint32_t>(INT32_MAX)) return std::nullopt;
  const std::string tasks = fmt::format("/proc/{}/task", pid);
  DIR* d = ::opendir(tasks.c_str());
  if (!d) return std::nullopt;
  std::vector<uint32_t> out;
  bool listed = false;
  while (auto* e = ::readdir(d)) {
    if (!text::parse_digits<uint32_t>(e->d_name)) continue;
    auto text = fs::read_file(fmt::format("{}/{}/children", tasks, e->d_name));
    if (!text) continue;  // the thread ended meanwhile, or no such list
    listed = true;
    for (char& c : *text) {
      if (c == '\n') c = ' ';
    }
    for (std::string_view field : text::split(*text, ' '))
      if (auto child = text::parse_digits<uint32_t>(field)) out.push_back(*child);
  }
  ::closedir(d);
  if (!listed) return std::nullopt;
  return out;
}

std::optional<uint32_t> innermost_pid_from_status(std::string_view status) {
  auto at = status.find("\nNSpid:");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view line = status.substr(at + 7);
  line = line.substr(0, line.find('\n'));
  auto last = line.find_last_of(" \t");
  return text::parse_digits<uint32_t>(last == std::string_view::npos ? line : line.substr(last + 1));
}

std::optional<uint32_t> innermost_pid(uint32_t pid) {
  auto status = read_proc(pid, "status");
  return status ? innermost_pid_from_status(*status) : std::nullopt;
}

}  // namespace pellakin::process
