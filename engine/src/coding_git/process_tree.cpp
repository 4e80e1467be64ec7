#include "engine/src/coding_git/process_tree.hpp"

#include <signal.h>

#include "base/process/process.hpp"
#include "base/text/line_split.hpp"
#include "base/text/whole_integer.hpp"
#include "base/text/utf8.hpp"

namespace pellakin::coding_git {
namespace {

std::optional<uint32_t> read_u32(std::string_view word) { return text::parse_integer<uint32_t>(word); }

}  // namespace

std::optional<ProcessRow> parse_ps_row(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t pos = 0, start = std::string_view::npos;
  while (pos < line.size() && words.size() < 3) {
    std::size_t at = pos;
    if (text::is_unicode_space(text::next_code_point(line, pos))) {
      if (start != std::string_view::npos) words.push_back(line.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos && words.size() < 3) words.push_back(line.substr(start));
  if (words.size() < 3) return std::nullopt;
  auto pid = read_u32(words[0]), ppid = read_u32(words[1]), pgid = read_u32(words[2]);
  if (!pid || !ppid || !pgid) return std::nullopt;
  return ProcessRow{*pid, *ppid, *pgid};
}

std::vector<ProcessRow> parse_ps_rows(std::string_view text) {
  std::vector<ProcessRow> rows;
  for (auto line : text::split_lines(text)) {
    if (auto row = parse_ps_row(line)) rows.push_back(*row);
  }
  return rows;
}

std::set<uint32_t> descendant_pids(const std::vector<ProcessRow>& rows, const std::vector<uint32_t>& roots) {
  std::set<uint32_t> found(roots.begin(), roots.end());
  const std::set<uint32_t> root_set(roots.begin(), roots.end());
  for (bool added = true; added;) {
    added = false;
    for (const auto& row : rows) {
      if (found.contains(row.pid)) continue;
      if (found.contains(row.ppid) || root_set.contains(row.pgid)) {
        found.insert(row.pid);
        added = true;
      }
    }
  }
  return found;
}

std::map<uint32_t, uint32_t> process_tree_owners(const std::vector<ProcessRow>& rows, const std::vector<uint32_t>& roots) {
  std::map<uint32_t, uint32_t> owners;
  for (auto root : roots) owners.emplace(root, root);
  const std::set<uint32_t> root_set(roots.begin(), roots.end());
  for (bool added = true; added;) {
    added = false;
    for (const auto& row : rows) {
      if (owners.contains(row.pid)) continue;
      if (auto parent = owners.find(row.ppid); parent != owners.end()) {
        owners.emplace(row.pid, parent->second);
      } else if (root_set.contains(row.pgid)) {
        owners.emplace(row.pid, row.pgid);
      } else {
        continue;
      }
      added = true;
    }
  }
  return owners;
}

std::vector<uint32_t> process_tree_pids_with(const std::string& ps_program, const std::vector<uint32_t>& given) {
  // Everything descends from pid 1 (and 0): such a root would make the whole machine its tree.
  std::vector<uint32_t> roots;
  for (uint32_t pid : given) {
    if (pid > 1) roots.push_back(pid);
  }
  if (roots.empty()) return {};
  process::Command ps(ps_program);
  ps.args({"-A", "-o", "pid=,ppid=,pgid="});
  auto out = process::run(std::move(ps));
  if (!out) return {};
  auto found = descendant_pids(parse_ps_rows(text::lossy_utf8(out->out)), roots);
  return {found.begin(), found.end()};
}

std::vector<uint32_t> process_tree_pids(const std::vector<uint32_t>& roots) {
  return process_tree_pids_with("/bin/ps", roots);
}

void pids_of_processes_with(const std::string& ps_program, const std::vector<uint32_t>& roots) {
  for (uint32_t pid : process_tree_pids_with(ps_program, roots)) {
    if (pid > 1 && pid <= static_cast<uint32_t>(INT32_MAX)) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
  for (uint32_t root : roots) {
    if (root > 1 && root <= static_cast<uint32_t>(INT32_MAX)) ::kill(-static_cast<pid_t>(root), SIGKILL);
  }
}

void pids_of_processes(const std::vector<uint32_t>& roots) { pids_of_processes_with("/bin/ps", roots); }

std::unique_lock<std::mutex> lock_global_list_b() {
  static std::mutex* lock = new std::mutex();
  return std::unique_lock(*lock);
}

std::unique_lock<std::mutex> lock_global_process_list() {
  static std::mutex* lock = new std::mutex();
  return std::unique_lock(*lock);
}

}  // namespace pellakin::coding_git
