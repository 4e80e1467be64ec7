#include "engine/src/workspace/coding_ports.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "base/core/stable_sort.hpp"
#include "base/process/async.hpp"
#include "base/record/record_fields.hpp"
#include "base/rt/search_path.hpp"
#include "base/text/line_split.hpp"
#include "base/text/whole_integer.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/coding_git/process_tree.hpp"
#include "engine/src/coding_git/script_runs.hpp"
#include "engine/src/coding_git/terminals.hpp"
#include "engine/src/coding_git/thread_context.hpp"
#include "engine/src/core/emit.hpp"
#include "engine/src/core/events.hpp"
#include "engine/src/dispatch_args/args.hpp"
#include "engine/src/dispatch_args/declared_args.hpp"
#include "engine/src/rt/sleep.hpp"

namespace pellakin::workspace {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t listed_ports_limit = 100;

struct PortWatchKey {
  std::string agent_id;
  std::optional<int64_t> thread_id;
  auto operator<=>(const PortWatchKey&) const = default;
};

std::mutex port_requests_mutex;
std::set<PortWatchKey>& port_watch_requests() {
  static auto* set = new std::set<PortWatchKey>();
  return *set;
}
std::mutex port_watchers_mutex;
std::set<PortWatchKey>& port_watchers() {
  static auto* set = new std::set<PortWatchKey>();
  return *set;
}

// stdin from the null device, stderr dropped, at most 4 s; nothing when it fails.
rt::Task<std::string> quick_command_output(process::Command command) {
  command.std_in(process::Stdio::null).std_out(process::Stdio::pipe).std_err(process::Stdio::null);
  process::RunOptions options;
  options.timeout = 4000ms;
  auto out = co_await process::run_async(std::move(command), options);
  if (!out || out->timed_out) co_return std::string();
  co_return text::lossy_utf8(out->out);
}

void publish_ports_changed(core::Core& core, const std::string& agent_id, std::optional<int64_t> thread_id) {
  Json payload = Json::object();
  payload["agentId"] = agent_id;
  payload["threadId"] = thread_id ? Json(*thread_id) : Json(nullptr);
  core::emit_event_json(core, core::events::ports_changed, payload);
}

rt::Task<void> port_watcher(core::CorePtr core, PortWatchKey key) {
  std::optional<std::set<std::pair<uint16_t, uint32_t>>> previous;
  while (true) {
    co_await rt::sleep_for(3s);
    bool requested = false;
    {
      // Leaving happens under the requests' lock, so a watch put on meanwhile finds this
      // watcher either still listed in `port_watchers` or already gone.
      std::lock_guard requests(port_requests_mutex);
      requested = port_watch_requests().contains(key);
      if (!requested) {
        std::lock_guard watchers(port_watchers_mutex);
        port_watchers().erase(key);
      }
    }
    if (!requested) co_return;
    auto found = co_await port_scan(key.agent_id, key.thread_id);
    std::set<std::pair<uint16_t, uint32_t>> pairs;
    for (const auto& p : found) pairs.emplace(p.port, p.pid);
    if (!previous || *previous != pairs) publish_ports_changed(*core, key.agent_id, key.thread_id);
    previous = std::move(pairs);
  }
}

}  // namespace

std::vector<ListenSocket> parse_lsof_listeners(std::string_view text) {
  std::vector<ListenSocket> sockets;
  std::optional<uint32_t> pid;
  std::string name;
  for (auto line : text::split_lines(text)) {
    if (line.empty()) continue;
    char tag = line.front();
    std::string_view value = line.substr(1);
    if (tag == 'p') {
      pid = text::parse_integer<uint32_t>(value);
      name.clear();
    } else if (tag == 'c') {
      name = value;
    } else if (tag == 'n') {
      auto colon = value.rfind(':');
      std::string_view after = colon == std::string_view::npos ? value : value.substr(colon + 1);
      auto start = after.find_first_not_of(" \t");
      after = start == std::string_view::npos ? std::string_view() : after.substr(start);
      after = after.substr(0, after.find_first_of(" \t"));
      auto port = text::parse_integer<uint16_t>(after);
      if (port && pid) sockets.push_back({name, *pid, *port});
    }
  }
  return sockets;
}

Json listening_port_json(const ListeningPort& port) {
  static constexpr record::Field<ListeningPort> fields[] = {
      {"port", [](const ListeningPort& p) { return Json(p.port); }},
      {"pid", &ListeningPort::pid}, {"process", &ListeningPort::process}, {"runId", &ListeningPort::run_id},
      {"url", &ListeningPort::url},
  };
  return record::to_json<ListeningPort>(port, fields);
}

rt::Task<std::vector<ListeningPort>> port_scan(std::string agent_id, std::optional<int64_t> thread_id) {
  std::vector<uint32_t> roots;
  std::map<uint32_t, std::string> run_of_root;
  auto matches = [&](std::optional<int64_t> of) { return !thread_id || of == thread_id; };
  {
    auto held = coding_git::lock_global_process_list();
    for (const auto& state : coding_git::script_runs(held)) {
      auto run = state->info.snapshot();
      if (run.agent_id != agent_id || run.ended_at || !matches(run.thread_id) || !state->pid) continue;
      roots.push_back(static_cast<uint32_t>(*state->pid));
      run_of_root[static_cast<uint32_t>(*state->pid)] = run.run_id;
    }
  }
  {
    auto held = coding_git::lock_terminal_shells();
    for (const auto& shell : coding_git::terminal_shells(held)) {
      if (shell.agent_id == agent_id && matches(shell.thread_id)) roots.push_back(shell.pid);
    }
  }
  if (roots.empty()) co_return std::vector<ListeningPort>{};

  process::Command ps("/bin/ps");
  ps.args({"-A", "-o", "pid=,ppid=,pgid="});
  auto table_text = co_await quick_command_output(std::move(ps));
  auto owners = coding_git::process_tree_owners(coding_git::parse_ps_rows(table_text), roots);

  std::string members;
  for (const auto& [pid, owner] : owners) members += (members.empty() ? "" : ",") + std::to_string(pid);
  // From the system's folders only: one on a search path holding the home's folders could be a
  // run's program of that name. Without one there is no listing.
  auto lsof_program = rt::find_system_program("lsof");
  if (!lsof_program) co_return std::vector<ListeningPort>{};
  process::Command lsof(*lsof_program);
  lsof.env("PATH", rt::kSystemProgramPath);
  lsof.args({"-nP", "-iTCP", "-sTCP:LISTEN", "-a", "-F", "pcn", "-p", members});
  auto listing = co_await quick_command_output(std::move(lsof));

  std::vector<ListeningPort> ports;
  std::set<std::pair<uint32_t, uint16_t>> seen;
  for (const auto& socket : parse_lsof_listeners(listing)) {
    auto owner = owners.find(socket.pid);
    if (owner == owners.end() || !seen.emplace(socket.pid, socket.port).second) continue;
    ListeningPort entry{socket.port, socket.pid, socket.process, std::nullopt, "http://localhost:" + std::to_string(socket.port)};
    if (auto run = run_of_root.find(owner->second); run != run_of_root.end()) entry.run_id = run->second;
    ports.push_back(std::move(entry));
  }
  stable_sort_by(ports, [](const ListeningPort& a, const ListeningPort& b) { return std::pair(a.port, a.pid) < std::pair(b.port, b.pid); });
  if (ports.size() > listed_ports_limit) ports.resize(listed_ports_limit);
  co_return ports;
}

void notify_ports_changed(core::Core& core, const std::string& agent_id, std::optional<int64_t> thread_id) {
  bool watched = false;
  {
    std::lock_guard lock(port_requests_mutex);
    for (const auto& key : port_watch_requests()) {
      if (key.agent_id == agent_id && (!key.thread_id || key.thread_id == thread_id)) {
        watched = true;
        break;
      }
    }
  }
  if (watched) publish_ports_changed(core, agent_id, thread_id);
}

rt::Task<dispatch::CommandReply> list_ports_command(dispatch::CommandContext ctx, dispatch::AgentThreadRequest r) {
  auto chat = coding_git::ChatArgs{std::move(r.agent_id), r.thread_id};
  auto context = co_await coding_git::chat_context(ctx.core, chat);
  if (!context) co_return std::unexpected(context.error());
  auto ports = co_await port_scan(chat.agent_id, chat.thread_id);
  Json list = Json::array();
  for (const auto& p : ports) list.push_back(listening_port_json(p));
  co_return json::write(list);
}

Result<dispatch::BlockingJob> ports_watch_command(const dispatch::CommandContext& ctx, PortsWatchRequest r) {
  return dispatch::BlockingJob([core = ctx.core, chat = coding_git::ChatArgs{std::move(r.agent_id), r.thread_id},
                                on = r.on]() -> dispatch::CommandReply {
    auto context = coding_git::agent_thread_context(*core, chat.agent_id, chat.thread_id);
    if (!context) return std::unexpected(context.error());
    PortWatchKey key{chat.agent_id, chat.thread_id};
    if (!on) {
      std::lock_guard lock(port_requests_mutex);
      port_watch_requests().erase(key);
      return std::string("{}");
    }
    bool start = false;
    {
      std::lock_guard requests(port_requests_mutex);
      port_watch_requests().insert(key);
      std::lock_guard watchers(port_watchers_mutex);
      start = port_watchers().insert(key).second;
    }
    if (start) rt::spawn(port_watcher(core, std::move(key)));
    return std::string("{}");
  });
}

}  // namespace pellakin::workspace
