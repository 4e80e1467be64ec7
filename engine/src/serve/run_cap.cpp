#include "engine/src/serve/run_cap.hpp"

#include <sys/resource.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <sstream>

#include "base/fs/files.hpp"
#include "base/text/utf8.hpp"

namespace pellakin::serve {
namespace {

std::optional<uint64_t> decimal(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<uint64_t> cgroup_limit_mib(const std::filesystem::path& proc_root,
                                         const std::filesystem::path& sys_root) {
  auto cgroup = fs::read_file(proc_root / "self/cgroup");
  if (!cgroup) return std::nullopt;
  std::istringstream lines(*cgroup);
  std::string line;
  std::optional<std::string> path;
  while (std::getline(lines, line)) {
    if (line.starts_with("0::")) {
      path = std::string(text::trim(std::string_view(line).substr(3)));
      break;
    }
  }
  if (!path) return std::nullopt;
  std::string folder = (sys_root / "fs/cgroup").string() + *path;
  std::optional<uint64_t> smallest;
  for (const char* name : {"memory.max", "memory.high"}) {
    auto content = fs::read_file(std::filesystem::path(folder) / name);
    if (!content) continue;
    if (auto bytes = decimal(text::trim(*content))) {
      uint64_t mib = *bytes / 1048576;
      if (!smallest || mib < *smallest) smallest = mib;
    }
  }
  return smallest;
}

}  // namespace

uint64_t automatic_run_cap(const std::filesystem::path& proc_root, const std::filesystem::path& sys_root) {
  std::optional<uint64_t> available_kib;
  if (auto meminfo = fs::read_file(proc_root / "meminfo")) {
    std::istringstream lines(*meminfo);
    std::string line;
    while (std::getline(lines, line)) {
      if (!line.starts_with("MemAvailable:")) continue;
      std::string_view rest = text::trim(std::string_view(line).substr(13));
      if (rest.ends_with("kB")) rest = text::trim(rest.substr(0, rest.size() - 2));
      if ((available_kib = decimal(rest))) break;
    }
  }
  if (!available_kib) {
    std::fputs("warning: --max-runs auto needs /proc/meminfo (Linux); running without a cap\n", stderr);
    return 0;
  }
  uint64_t mib = *available_kib / 1024;
  if (auto limit = cgroup_limit_mib(proc_root, sys_root)) mib = std::min(mib, *limit);
  uint64_t cap = (mib > 1024 ? mib - 1024 : 0) / 150;
  return std::max<uint64_t>(cap, 2);
}

Result<uint64_t> settle_run_cap(const RunCapChoice& from_command_line, const std::optional<std::string>& env_value,
                                const std::filesystem::path& proc_root, const std::filesystem::path& sys_root) {
  RunCapChoice choice = from_command_line;
  if (std::holds_alternative<std::monostate>(choice) && env_value && text::is_valid_utf8(*env_value) &&
      !text::trim(*env_value).empty()) {
    auto parsed = parse_max_runs(*env_value);
    if (!parsed) return fail("PELLAKIN_MAX_RUNS must be a number (0 = no cap) or auto");
    choice = *parsed;
  }
  if (auto* n = std::get_if<RunCapNumber>(&choice)) return n->value;
  if (std::holds_alternative<RunCapAuto>(choice)) return automatic_run_cap(proc_root, sys_root);
  return uint64_t{0};
}

void raise_open_file_limit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  for (rlim_t candidate : {lim.rlim_max, rlim_t{1048576}, rlim_t{65536}, rlim_t{10240}}) {
    if (candidate == RLIM_INFINITY || candidate > lim.rlim_max) continue;
    if (candidate <= lim.rlim_cur) return;
    rlimit want{candidate, lim.rlim_max};
    if (setrlimit(RLIMIT_NOFILE, &want) == 0) return;
  }
}

std::optional<uint64_t> open_file_soft_limit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return std::nullopt;
  return static_cast<uint64_t>(lim.rlim_cur);
}


}  // namespace pellakin::serve
