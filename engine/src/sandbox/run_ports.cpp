#include "engine/src/sandbox/run_ports.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <set>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/fs/fd.hpp"
#include "base/fs/regular_file.hpp"
#include "base/text/whole_integer.hpp"
#include "engine/src/sandbox/cache_layers.hpp"
#include "engine/src/sandbox/exec/inet_sockets.hpp"

namespace pellakin::sandbox {

namespace {

// The inodes of the listening TCP sockets this computer has now, by their ports, of `ports` alone
// (all where empty): a run's UDP socket, or its TCP socket bound but not listening, takes no
// connection to a server.
std::set<std::pair<uint16_t, unsigned long long>> sockets_now(const std::set<uint16_t>& ports) {
  std::set<std::pair<uint16_t, unsigned long long>> out;
  for (const char* list : sandbox_exec::kInetSocketLists) {
    UniqueFd fd(::open(list, O_RDONLY | O_CLOEXEC));
    std::string text;
    if (!fd || !fs::read_up_to(fd.get(), 64ull << 20, text)) continue;
    for (const auto& s : sandbox_exec::inet_sockets(text))
      if (s.listening && (ports.empty() || ports.contains(s.port))) out.emplace(s.port, s.inode);
  }
  return out;
}

// The socket inodes the processes below `keeper` hold now, by their descriptors: a run's, where
// its walls see none of its binds. Root's engine reads every process's; another user's not those
// of a process that made itself undumpable (its descriptors are root's to read).
std::set<unsigned long long> sockets_below(pid_t keeper) {
  std::multimap<pid_t, pid_t> children;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const auto pid = text::parse_integer<pid_t>(entry.path().filename().string());
    if (!pid) continue;
    UniqueFd stat(::open((entry.path() / "stat").c_str(), O_RDONLY | O_CLOEXEC));
    std::string text;
    if (!stat || !fs::read_up_to(stat.get(), 4096, text)) continue;
    // "pid (name) state ppid ...": the name may hold any byte but its last ')'.
    const auto close = text.rfind(')');
    if (close == std::string::npos || close + 4 >= text.size()) continue;
    const std::string_view rest = std::string_view(text).substr(close + 4);
    if (const auto parent = text::parse_integer<pid_t>(rest.substr(0, rest.find(' ')))) children.emplace(*parent, *pid);
  }
  std::set<unsigned long long> out;
  std::vector<pid_t> next{keeper};
  std::set<pid_t> seen{keeper};
  while (!next.empty()) {
    const pid_t pid = next.back();
    next.pop_back();
    const auto [from, to] = children.equal_range(pid);
    for (auto it = from; it != to; ++it)
      if (seen.insert(it->second).second) next.push_back(it->second);
    const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code inner;
    for (const auto& fd : std::filesystem::directory_iterator(fds, inner)) {
      std::error_code unread;
      const std::string target = std::filesystem::read_symlink(fd.path(), unread).string();
      if (!target.starts_with("socket:[") || !target.ends_with("]")) continue;
      if (auto inode = text::parse_integer<unsigned long long>(std::string_view(target).substr(8, target.size() - 9)))
        out.insert(*inode);
    }
  }
  return out;
}

// The sockets the walls' record `path` names, where a live run's keeper holds it (a record no
// keeper holds is an ended run's).
std::vector<sandbox_exec::InetSocket> live_record(const std::filesystem::path& path) {
  std::vector<sandbox_exec::InetSocket> out;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd || ::flock(fd.get(), LOCK_SH | LOCK_NB) == 0 || errno != EWOULDBLOCK) return out;
  // Read whole: a run that holds a few hundred thousand sockets would otherwise push the line of
  // the one at the user's port past what is read (about 2.4 million lines fit, two for each
  // socket a process may have open).
  auto text = fs::plain_file_start(fd.get(), 64u << 20);
  if (!text) return out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    // A line the walls are still writing is no record yet.
    if (end == std::string_view::npos) break;
    const std::string_view line = rest.substr(0, end);
    rest = rest.substr(end + 1);
    const auto space = line.find(' ');
    if (space == std::string_view::npos) continue;
    const auto port = text::parse_integer<uint16_t>(line.substr(0, space));
    const auto inode = text::parse_integer<unsigned long long>(line.substr(space + 1));
    if (port && inode) out.push_back({*port, *inode});
  }
  return out;
}

// `take(agent id, keeper, record)` for each live walled run's record under `data_folder` (of
// `only_agent`'s runs alone where given): the keeper's process id, the record's lines (the refused
// ports' among them, and the mark of walls that see no bind: inode 0).
template <typename Take>
void each_live_record(const std::string& data_folder, const std::string* only_agent, Take take) {
  std::error_code ec;
  const std::filesystem::path layers = std::filesystem::path(data_folder) / "cache-layers";
  auto of_agent = [&](const std::string& id) {
    if (cache_layers_folder(data_folder, id).empty()) return;
    std::error_code inner;
    for (const auto& entry : std::filesystem::directory_iterator(layers / id, inner)) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with("binds-")) continue;
      const auto keeper = text::parse_integer<pid_t>(std::string_view(name).substr(6));
      if (keeper && *keeper > 0) take(id, *keeper, live_record(entry.path()));
    }
  };
  if (only_agent) {
    of_agent(*only_agent);
  } else {
    for (const auto& agent : std::filesystem::directory_iterator(layers, ec)) of_agent(agent.path().filename().string());
  }
}

// The ports of `ports` (all where empty) that live walled runs of the agents under `data_folder`
// hold now, by agent id: ports their walls do not refuse (refused ones, left open where the walls
// get no listener, are told to the chat as such). The runs whose keepers are `ended` are left out.
std::map<std::string, std::set<uint16_t>> held_ports(const std::string& data_folder, const std::string* only_agent,
                                                     const std::set<uint16_t>& ports, const std::vector<pid_t>& ended = {}) {
  struct Run {
    std::string agent;
    pid_t keeper = 0;
    bool unseen = false;  // its walls see no bind: its sockets are its processes'
    std::set<uint16_t> refused;
    std::vector<sandbox_exec::InetSocket> sockets;
  };
  std::vector<Run> runs;
  std::set<uint16_t> named;
  bool any_unseen = false;
  each_live_record(data_folder, only_agent,
                   [&](const std::string& id, pid_t keeper, const std::vector<sandbox_exec::InetSocket>& lines) {
                     if (std::find(ended.begin(), ended.end(), keeper) != ended.end()) return;
                     Run run{id, keeper};
                     for (const auto& s : lines)
                       if (s.inode == 0 && s.port == 0) run.unseen = true;
                       else if (s.inode == 0) run.refused.insert(s.port);
                       else if (ports.empty() || ports.contains(s.port)) run.sockets.push_back(s);
                     for (const auto& s : run.sockets) named.insert(s.port);
                     any_unseen = any_unseen || run.unseen;
                     runs.push_back(std::move(run));
                   });
  std::map<std::string, std::set<uint16_t>> out;
  if (named.empty() && !any_unseen) return out;
  const auto now = sockets_now(any_unseen ? ports : named);
  for (const Run& run : runs) {
    auto take = [&](uint16_t port) {
      if (!run.refused.contains(port)) out[run.agent].insert(port);
    };
    for (const auto& s : run.sockets)
      if (now.contains({s.port, s.inode})) take(s.port);
    if (!run.unseen) continue;
    const auto held = sockets_below(run.keeper);
    for (const auto& [port, inode] : now)
      if (held.contains(inode)) take(port);
  }
  return out;
}

}  // namespace

std::vector<std::string> agents_holding_port(const std::string& data_folder, uint16_t port,
                                             const std::vector<pid_t>& ended) {
  std::vector<std::string> out;
  if (data_folder.empty() || port == 0) return out;
  for (const auto& [id, ports] : held_ports(data_folder, nullptr, {port}, ended)) out.push_back(id);
  return out;
}

std::vector<uint16_t> ports_held_by(const std::string& data_folder, const std::string& agent_id) {
  if (data_folder.empty()) return {};
  const auto held = held_ports(data_folder, &agent_id, {});
  if (held.empty()) return {};
  const auto& ports = held.begin()->second;
  return {ports.begin(), ports.end()};
}

std::vector<std::string> agents_whose_walls_leave_port(const std::string& data_folder, uint16_t port) {
  std::set<std::string> out;
  if (data_folder.empty() || port == 0) return {};
  each_live_record(data_folder, nullptr, [&](const std::string& id, pid_t, const std::vector<sandbox_exec::InetSocket>& lines) {
    if (std::find(lines.begin(), lines.end(), sandbox_exec::InetSocket{port, 0}) == lines.end()) out.insert(id);
  });
  return {out.begin(), out.end()};
}

std::string port_held_notice(uint16_t port, const std::vector<std::string>& agents) {
  return fmt::format(
      "Port {} on this computer is held by a sandboxed run of {}, which started before this server was saved: until "
      "that run ends, what is sent to this server may reach the run instead.",
      port, fmt::join(agents, ", "));
}

std::string run_holds_port_notice(uint16_t port) {
  return fmt::format(
      "This sandboxed run holds port {} on this computer, the address of a server of yours saved after the run started: "
      "until the run ends, what is sent to that server may reach the run instead.",
      port);
}

}  // namespace pellakin::sandbox
