#include "engine/src/turn/launch/provider_children.hpp"

#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <set>

#include "base/json/json.hpp"
#include "base/process/proc_info.hpp"
#include "base/process/process.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/rt/guard_pipe.hpp"

namespace pellakin::turn {

namespace asio = boost::asio;

run::ChildProcessGuard register_turn_child(core::Core& core, std::string_view agent_id,
                                           std::optional<int64_t> thread_id, int64_t task_id, pid_t pid) {
  auto guard = run::register_agent_program(core, agent_id, thread_id, task_id, pid);
  if (pid >= 0) rt::guard_announce(pid);
  return guard;
}

void StderrCapture::append(std::string_view chunk) {
  if (head_.size() < head_limit) {
    std::size_t take = std::min(head_limit - head_.size(), chunk.size());
    head_.append(chunk.substr(0, take));
    chunk.remove_prefix(take);
  }
  tail_.append(chunk);
  if (tail_.size() > tail_limit) {
    tail_.erase(0, tail_.size() - tail_keep);
    truncated_ = true;
  }
}

void StderrCapture::clear() {
  head_.clear();
  tail_.clear();
  truncated_ = false;
}

std::string StderrCapture::text() const {
  std::string out = text::lossy_utf8(head_);
  std::string_view tail = tail_;
  if (truncated_ || tail.size() > tail_keep) {
    out += "\n\u2026\n";
    if (tail.size() > tail_keep) tail.remove_prefix(tail.size() - tail_keep);
  }
  out += text::lossy_utf8(tail);
  return out;
}

namespace {

// Feeds every chunk of the pipe to `sink` until its end or a read error.
template <class Sink>
rt::Task<void> read_chunks(UniqueFd pipe, Sink sink) {
  if (!pipe) co_return;
  asio::posix::stream_descriptor in(co_await asio::this_coro::executor, pipe.release());
  char chunk[4096];
  for (;;) {
    auto [ec, n] = co_await in.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (n > 0) sink(std::string_view(chunk, n));
    if (ec) co_return;
  }
}

rt::Task<void> fill_shared(UniqueFd pipe, std::shared_ptr<SharedStderr> shared) {
  auto* s = shared.get();
  auto reading = read_chunks(std::move(pipe), [s](std::string_view chunk) {
    std::lock_guard lock(s->mutex);
    s->capture.append(chunk);
  });
  co_await std::move(reading);
  {
    std::lock_guard lock(shared->mutex);
    shared->finished = true;
  }
  shared->finished_signal.notify_one();
}

}  // namespace

rt::Task<std::string> collect_stderr(UniqueFd pipe) {
  StderrCapture capture;
  auto* c = &capture;
  auto reading = read_chunks(std::move(pipe), [c](std::string_view chunk) { c->append(chunk); });
  co_await std::move(reading);
  co_return capture.text();
}

std::shared_ptr<SharedStderr> start_shared_stderr_capture(UniqueFd pipe) {
  auto shared = std::make_shared<SharedStderr>();
  rt::spawn(fill_shared(std::move(pipe), shared));
  return shared;
}

rt::Task<std::string> shared_stderr_text(std::shared_ptr<SharedStderr> shared) {
  for (;;) {
    {
      std::lock_guard lock(shared->mutex);
      if (shared->finished) co_return shared->capture.text();
    }
    co_await shared->finished_signal.async_wait();
    // Several readers may wait: pass the wake-up on.
    shared->finished_signal.notify_one();
  }
}

void clear_shared_stderr(SharedStderr& shared) {
  std::lock_guard lock(shared.mutex);
  shared.capture.clear();
}

namespace {

std::optional<int32_t> take_number(std::string_view& rest) {
  std::size_t start = rest.find_first_not_of(" \t");
  if (start == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(start);
  std::size_t end = rest.find_first_of(" \t");
  std::string_view word = rest.substr(0, end);
  int32_t value = 0;
  auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (ec != std::errc() || ptr != word.data() + word.size()) return std::nullopt;
  rest.remove_prefix(word.size());
  return value;
}

}  // namespace

std::vector<GroupMember> parse_group_listing(std::string_view listing, pid_t pgid, pid_t self) {
  std::vector<GroupMember> out;
  while (!listing.empty()) {
    std::size_t nl = listing.find('\n');
    std::string_view line = listing.substr(0, nl);
    listing.remove_prefix(nl == std::string_view::npos ? listing.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto pid = take_number(line);
    auto ppid = pid ? take_number(line) : std::nullopt;
    auto group = ppid ? take_number(line) : std::nullopt;
    if (!group) continue;
    std::size_t cmd = line.find_first_not_of(" \t");
    std::string command(cmd == std::string_view::npos ? std::string_view() : line.substr(cmd));
    if (*group != pgid || *pid == pgid || *pid == self) continue;
    out.push_back(GroupMember{std::move(command), *pid, *ppid});
  }
  return out;
}

namespace {

// The group's members as /proc tells them: what ps would list, without starting ps, which reads
// every process of the machine to list them (about 10 ms, at each turn's start and end).
std::optional<std::vector<GroupMember>> group_from_proc(pid_t pgid, pid_t self) {
  auto all = process::process_links();
  if (!all) return std::nullopt;
  std::vector<GroupMember> out;
  for (const auto& p : *all) {
    const auto pid = static_cast<pid_t>(p.pid);
    if (static_cast<pid_t>(p.group) != pgid || pid == pgid || pid == self) continue;
    auto command = process::command_line(p.pid);
    if (!command) continue;  // ended meanwhile
    out.push_back(GroupMember{std::move(*command), pid, static_cast<pid_t>(p.parent)});
  }
  return out;
}

}  // namespace

std::optional<std::vector<GroupMember>> list_process_group(pid_t pgid) {
  if (auto members = group_from_proc(pgid, ::getpid())) return members;
  return list_process_group_by_ps(pgid);
}

std::optional<std::vector<GroupMember>> list_process_group_by_ps(pid_t pgid) {
  std::error_code ec;
  std::string ps = std::filesystem::exists("/bin/ps", ec) ? "/bin/ps" : "/usr/bin/ps";
  if (!std::filesystem::exists(ps, ec)) return std::nullopt;
  process::Command cmd(ps);
  cmd.args({"-axww", "-o", "pid=,ppid=,pgid=,command="})
      .env("LC_ALL", "C")
      .std_in(process::Stdio::null)
      .std_err(process::Stdio::null);
  process::RunOptions options;
  options.timeout = std::chrono::seconds(2);
  auto out = process::run(std::move(cmd), options);
  if (!out || out->timed_out || !out->status.success()) return std::nullopt;
  return parse_group_listing(out->out, pgid, ::getpid());
}

namespace {

std::set<pid_t> closure(std::set<pid_t> set, const std::vector<GroupMember>& members) {
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& m : members) {
      if (!set.contains(m.pid) && set.contains(m.ppid)) {
        set.insert(m.pid);
        grew = true;
      }
    }
  }
  return set;
}

}  // namespace

Descendants split_descendants(pid_t root, const std::vector<GroupMember>& members) {
  auto set = closure({root}, members);
  Descendants out;
  for (const auto& m : members) (set.contains(m.pid) ? out.descendants : out.others).push_back(m.pid);
  return out;
}

std::vector<pid_t> unexpected_new_processes(pid_t program, const std::vector<GroupMember>& members,
                                            const std::vector<pid_t>& expected_children) {
  auto expected = closure({expected_children.begin(), expected_children.end()}, members);
  std::vector<pid_t> out;
  for (pid_t pid : split_descendants(program, members).descendants) {
    if (!expected.contains(pid)) out.push_back(pid);
  }
  return out;
}

std::vector<std::string> mcp_command_prefixes(std::string_view mcp_config) {
  std::vector<std::string> out;
  auto parsed = json::parse(mcp_config);
  if (!parsed || !parsed->is_object()) return out;
  auto servers = parsed->find("mcpServers");
  if (servers == parsed->end() || !servers->is_object()) return out;
  for (const auto& [name, server] : servers->items()) {
    if (!server.is_object()) continue;
    auto command = server.find("command");
    if (command == server.end() || !command->is_string()) continue;
    const auto& text = command->get_ref<const std::string&>();
    if (text::trim(text).empty()) continue;
    out.push_back(text);
  }
  return out;
}

namespace {

std::optional<std::vector<pid_t>> children_of(pid_t pid) {
  auto kids = process::child_pids(static_cast<uint32_t>(pid));
  if (!kids) return std::nullopt;
  return std::vector<pid_t>(kids->begin(), kids->end());
}

bool namespace_pid_is(pid_t pid, uint32_t inner) { return process::innermost_pid(static_cast<uint32_t>(pid)) == inner; }

// Of `kids`, the one with the lowest number in its own namespace, or 0.
pid_t lowest_numbered(const std::vector<pid_t>& kids) {
  pid_t best = 0;
  uint32_t lowest = 0;
  for (pid_t k : kids) {
    auto inner = process::innermost_pid(static_cast<uint32_t>(k));
    if (inner && (best == 0 || *inner < lowest)) best = k, lowest = *inner;
  }
  return best;
}

}  // namespace

std::optional<WalledProcesses> list_walled_processes(pid_t keeper) {
  auto kids = children_of(keeper);
  if (!kids) return std::nullopt;
  WalledProcesses out;
  if (kids->empty()) return out;  // the first process is not started yet, or has ended
  auto first = std::ranges::find_if(*kids, [](pid_t k) { return namespace_pid_is(k, 1); });
  if (first == kids->end()) return std::nullopt;
  const auto first_command = process::command_line(static_cast<uint32_t>(*first));
  const auto first_session = process::session_of(static_cast<uint32_t>(*first));
  // The program is the first process's first child: every other child is started after it (its
  // helpers answer the program's calls; strays are the program's own descendants), so it holds
  // the lowest number of the namespace. Not always 2: a thread of the first process takes one.
  auto below_first = children_of(*first);
  const pid_t program = below_first ? lowest_numbered(*below_first) : 0;
  // Breadth first from the first process; a process that ends meanwhile drops out with its tree.
  std::vector<pid_t> parents{*first};
  for (std::size_t at = 0; at < parents.size(); ++at) {
    const pid_t parent = parents[at];
    auto below = at == 0 ? std::move(below_first) : children_of(parent);
    if (!below) continue;
    for (pid_t pid : *below) {
      auto command = process::command_line(static_cast<uint32_t>(pid));
      if (!command) continue;
      parents.push_back(pid);
      if (pid == program) {
        out.program = pid;  // the members are what runs beside and below it, as a group's
        continue;
      }
      // A fork of the first process that runs no program of its own: one of its helpers. Its
      // command line alone tells nothing (a run's orphan may take any), its session does: the
      // program starts one of its own, and none of its processes can enter another.
      if (parent == *first && command == first_command && first_session &&
          process::session_of(static_cast<uint32_t>(pid)) == first_session)
        out.walls_own.push_back(pid);
      out.members.push_back(
          GroupMember{std::move(*command), pid, parent, process::start_ticks(static_cast<uint32_t>(pid)).value_or(0)});
    }
  }
  return out;
}

namespace {

uint64_t started_at(pid_t pid) { return process::start_ticks(static_cast<uint32_t>(pid)).value_or(0); }

// As many as the walls record at their end.
constexpr std::size_t kMostStraysTold = 256;

// Waits, 2 s at most, until each process ended (its pidfd reads ready then): a SIGKILL is
// delivered, not awaited.
void wait_ended(const std::vector<UniqueFd>& pidfds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (const auto& fd : pidfds) {
    pollfd ended{fd.get(), POLLIN, 0};
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || ::poll(&ended, 1, static_cast<int>(left.count())) != -1 || errno != EINTR) break;
    }
  }
}

// The recorded servers among the program's direct children: the same processes, not others
// that were given a server's pid since.
std::vector<pid_t> servers_still_running(pid_t program, const std::vector<GroupMember>& members,
                                         const std::vector<KnownProcess>& servers) {
  std::vector<pid_t> out;
  for (const auto& m : members) {
    if (m.ppid != program) continue;
    auto known = std::ranges::find(servers, m.pid, &KnownProcess::pid);
    if (known != servers.end() && known->started == started_at(m.pid)) out.push_back(m.pid);
  }
  return out;
}

}  // namespace

std::optional<ReadyServers> scan_ready_servers(pid_t program, const std::vector<std::string>& server_commands,
                                               bool walled) {
  ReadyServers out;
  pid_t root = program;
  std::optional<std::vector<GroupMember>> members;
  if (walled) {
    if (auto inside = list_walled_processes(program)) {
      if (inside->program <= 0) return std::nullopt;  // it said it was ready: it runs
      root = inside->program;
      members = std::move(inside->members);
      out.walled = true;
    }
  }
  if (!out.walled) members = list_process_group(program);
  if (!members) return std::nullopt;
  for (const auto& m : *members) {
    if (m.ppid != root) continue;
    if (std::ranges::any_of(server_commands, [&](const std::string& c) { return m.command.starts_with(c); }))
      out.servers.push_back(KnownProcess{m.pid, started_at(m.pid)});
  }
  return out;
}

bool end_of_turn_group_check(pid_t program, const std::optional<ReadyServers>& ready, bool walled,
                             EndedStrays* ended) {
  if (walled && ready && ready->walled) {
    // The keeper's group holds the keeper and the first process alone: nothing to scan there.
    auto inside = list_walled_processes(program);
    if (!inside || inside->program <= 0) return false;
    auto split = split_descendants(inside->program, inside->members);
    // The walls start the program in a session of its own: its group is its number, also once it
    // has ended.
    const pid_t own_group = inside->program;
    std::vector<UniqueFd> killed;
    // Left behind by the program's tools and re-parented to the first process: strays.
    for (const pid_t pid : split.others) {
      if (pid < 2 || pid == inside->program || std::ranges::find(inside->walls_own, pid) != inside->walls_own.end())
        continue;
      const auto listed = std::ranges::find(inside->members, pid, &GroupMember::pid);
      if (listed == inside->members.end()) continue;
      // The process first, then what it is: a number from the listing may be another's by now.
      UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
      if (!pidfd) continue;  // ended meanwhile
      const auto stat = process::stat_text(static_cast<uint32_t>(pid));
      if (!stat) continue;
      const auto start = process::start_ticks_from_stat(*stat);
      const auto state = process::state_from_stat(*stat);
      const auto links = process::links_from_stat(static_cast<uint32_t>(pid), *stat);
      // Another process given the number since, or one that ended unreaped: neither the sandbox's to end.
      if (!start || *start != listed->start || !state || *state == 'Z' || *state == 'X' || !links) continue;
      // Read before the kill: once reaped it has none of these.
      const bool told = ended && static_cast<pid_t>(links->group) != own_group && ended->size() < kMostStraysTold;
      sandbox::LeftProgram stray;
      if (told)
        stray = {process::innermost_pid(static_cast<uint32_t>(pid)).value_or(0), *start,
                 std::string(process::name_from_stat(*stat).value_or(""))};
      if (::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0) != 0 || !told || stray.pid == 0) continue;
      ended->push_back(std::move(stray));
      killed.push_back(std::move(pidfd));
    }
    // Gone before the program's own end counts what its walls still hold.
    wait_ended(killed);
    auto servers = servers_still_running(inside->program, inside->members, ready->servers);
    return unexpected_new_processes(inside->program, inside->members, servers).empty();
  }
  auto members = list_process_group(program);
  if (!members) return false;
  auto split = split_descendants(program, *members);
  // Re-parented away from the program but still in its group: a stray server of a tool.
  for (pid_t pid : split.others) {
    if (pid >= 2) (void)::kill(pid, SIGKILL);
  }
  if (!ready) return false;
  return unexpected_new_processes(program, *members, servers_still_running(program, *members, ready->servers)).empty();
}

}  // namespace pellakin::turn
