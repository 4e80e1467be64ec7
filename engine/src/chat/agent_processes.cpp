#include "engine/src/chat/agent_processes.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <limits>
#include <set>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/core/clock.hpp"
#include "base/process/lookup.hpp"
#include "base/process/process.hpp"
#include "base/rt/search_path.hpp"
#include "base/text/utf8.hpp"
#include "base/text/whole_integer.hpp"
#include "engine/src/agent_record/agent_rows.hpp"
#include "engine/src/dispatch_args/args.hpp"
#include "engine/src/pipeline/command_masks.hpp"
#include "engine/src/platform/process_cwd.hpp"
#include "engine/src/dispatch_args/declared_args.hpp"

namespace pellakin::chat {

namespace stdfs = std::filesystem;

namespace {

constexpr std::size_t listed_command_chars = 300;
constexpr int64_t same_start_ms = 2500;
constexpr int descent_passes = 8;

// A decimal without a "+" of its own.
template <std::integral T>
std::optional<T> parse_bare_decimal(std::string_view text) {
  if (text.starts_with('+')) return std::nullopt;
  return text::parse_integer<T>(text);
}

// A signed decimal with an optional "+" or "-"; a lone sign is no number.
std::optional<int64_t> parse_elapsed_part(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text == "-") return std::nullopt;
  return parse_bare_decimal<int64_t>(text);
}

bool mul_add(int64_t& acc, int64_t factor, int64_t add) {
  return !__builtin_mul_overflow(acc, factor, &acc) && !__builtin_add_overflow(acc, add, &acc);
}

// `inner` lies in `outer` or is it, compared component by component.
bool path_within(const stdfs::path& inner, const stdfs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

std::string listed_command(std::string_view command) {
  return text::copy_n_chars(pipeline::mask_command_arguments(command), listed_command_chars);
}

bool same_process(const core::AgentProcess& a, const core::AgentProcess& b) {
  return a.pid == b.pid && a.command == b.command && a.agent_id == b.agent_id &&
         std::llabs(a.started_at - b.started_at) <= same_start_ms;
}

void kill_if_still_running(bool start_present, int64_t start_ms, pid_t pid) {
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const int64_t now = now_unix_ms();
  auto rows = read_process_list();
  if (!rows || !start_present) return;
  for (const auto& row : *rows) {
    if (row.pid == pid && std::llabs(now - start_ms - row.elapsed_seconds * 1000) < same_start_ms + 1) {
      (void)::kill(pid, SIGKILL);
      return;
    }
  }
}

}  // namespace

std::optional<std::pair<std::string_view, std::string_view>> split_first_field(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t at = pos;
    if (text::is_unicode_space(text::next_code_point(text, pos))) {
      return std::make_pair(text.substr(0, at), text::trim(text.substr(at)));
    }
  }
  return std::nullopt;
}

std::optional<int64_t> parse_elapsed_time(std::string_view text) {
  int64_t total = 0;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    auto days = parse_elapsed_part(text.substr(0, dash));
    if (!days || __builtin_mul_overflow(*days, int64_t{86400}, &total)) return std::nullopt;
    text.remove_prefix(dash + 1);
  }
  int64_t value = 0;
  int parts = 0;
  for (;;) {
    auto colon = text.find(':');
    auto part = parse_elapsed_part(text.substr(0, colon));
    if (!part || !mul_add(value, 60, *part)) return std::nullopt;
    ++parts;
    if (colon == std::string_view::npos) break;
    text.remove_prefix(colon + 1);
  }
  if (parts < 2 || parts > 3 || __builtin_add_overflow(total, value, &total)) return std::nullopt;
  return total;
}

std::optional<ProcessRow> parse_process_line(std::string_view line) {
  std::string_view rest = text::trim(line);
  std::string_view fields[6];
  for (auto& field : fields) {
    auto split = split_first_field(rest);
    if (!split) return std::nullopt;
    field = split->first;
    rest = split->second;
  }
  ProcessRow row;
  auto pid = parse_bare_decimal<int32_t>(fields[0]);
  auto ppid = parse_bare_decimal<int32_t>(fields[1]);
  auto pgid = parse_bare_decimal<int32_t>(fields[2]);
  auto uid = text::parse_integer<uint32_t>(fields[3]);
  auto elapsed = parse_elapsed_time(fields[5]);
  if (!pid || !ppid || !pgid || !uid || !elapsed || rest.empty()) return std::nullopt;
  row.pid = *pid;
  row.ppid = *ppid;
  row.pgid = *pgid;
  row.uid = *uid;
  row.has_terminal = fields[4] != "??" && fields[4] != "-" && fields[4] != "?";
  row.elapsed_seconds = *elapsed;
  row.command = std::string(rest);
  return row;
}

Result<std::vector<ProcessRow>> read_process_list() {
  std::optional<std::string> ps = rt::find_system_program("ps");
  if (!ps) {
    std::error_code ec;
    for (const char* candidate : {"/bin/ps", "/usr/bin/ps"}) {
      if (stdfs::symlink_status(candidate, ec).type() != stdfs::file_type::not_found && !ec) {
        ps = candidate;
        break;
      }
    }
  }
  if (!ps) return fail("ps was not found");
  process::Command cmd(*ps);
  cmd.args({"-axww", "-o", "pid=", "-o", "ppid=", "-o", "pgid=", "-o", "uid=", "-o", "tty=", "-o", "etime=", "-o",
            "command="})
      .env("LC_ALL", "C")
      .std_in(process::Stdio::null)
      .std_err(process::Stdio::null);
  auto out = process::run(std::move(cmd));
  if (!out) return std::unexpected(out.error());
  std::vector<ProcessRow> rows;
  const std::string listing = text::lossy_utf8(out->out);
  std::string_view rest = listing;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto row = parse_process_line(line)) rows.push_back(std::move(*row));
  }
  return rows;
}

bool is_broad_workspace(const stdfs::path& path) {
  std::size_t components = 0;
  for (const auto& part : path) {
    if (!part.empty()) ++components;
  }
  if (components < 3) return true;
  const char* home = std::getenv("HOME");
  if (!home || !*home) return false;
  std::error_code ec;
  stdfs::path home_path = stdfs::canonical(home, ec);
  if (ec) home_path = home;
  return path_within(home_path, path);
}

std::vector<pid_t> engine_child_pids(core::Core& core) {
  return core.one_shot_children.with([](const auto& table) {
    std::vector<pid_t> pids;
    for (const auto& [key, pid] : table) {
      if (pid >= 0) pids.push_back(pid);
    }
    return pids;
  });
}

std::vector<core::AgentProcess> attribute_processes(const ProcessSnapshot& s, const CwdLookup& cwd_of) {
  std::map<int32_t, int32_t> parent;
  for (const auto& row : s.rows) parent[row.pid] = row.ppid;
  std::set<int32_t> chain{s.me};
  for (int32_t at = s.me;;) {
    auto it = parent.find(at);
    if (it == parent.end() || it->second < 2 || chain.contains(it->second)) break;
    at = it->second;
    chain.insert(at);
  }
  const std::set<pid_t> known(s.known.begin(), s.known.end());
  auto ours = [&](const ProcessRow& row) { return row.uid == s.uid; };

  std::map<int32_t, std::string> owner;
  for (const auto& row : s.rows) {
    // A group id of 0 or 1 is the kernel's or init's, never an agent program's.
    if (!ours(row) || row.pgid < 2) continue;
    auto it = s.owners.find(row.pgid);
    if (it == s.owners.end()) continue;
    // A group's leader is the agent program itself only while the engine still runs it; after
    // that its pid may name anything.
    if (row.pid == row.pgid && !known.contains(row.pid)) continue;
    owner[row.pid] = it->second;
  }
  for (int pass = 0; pass < descent_passes && !s.rows.empty(); ++pass) {
    bool changed = false;
    for (const auto& row : s.rows) {
      if (!ours(row) || owner.contains(row.pid)) continue;
      auto up = owner.find(row.ppid);
      if (up == owner.end()) continue;
      owner[row.pid] = up->second;
      changed = true;
    }
    if (!changed) break;
  }
  // The engine's own children are its work, not something an agent left behind.
  auto engine_side = [&](const ProcessRow& row) {
    return row.pid < 2 || chain.contains(row.pid) || known.contains(row.pid) || row.ppid == s.me;
  };
  for (const auto& row : s.rows) {
    if (!ours(row) || engine_side(row) || owner.contains(row.pid) || row.has_terminal) continue;
    auto cwd = cwd_of(row.pid);
    if (!cwd) continue;
    const stdfs::path folder(*cwd);
    for (const auto& [agent_id, root] : s.roots) {
      if (path_within(folder, root)) {
        owner[row.pid] = agent_id;
        break;
      }
    }
  }
  std::vector<core::AgentProcess> out;
  for (const auto& row : s.rows) {
    if (!ours(row) || engine_side(row)) continue;
    auto it = owner.find(row.pid);
    if (it == owner.end()) continue;
    out.push_back(core::AgentProcess{row.pid, listed_command(row.command), it->second,
                                     s.now_ms - row.elapsed_seconds * 1000});
  }
  return out;
}

Result<std::vector<core::AgentProcess>> collect_agent_processes(core::Core& core, const CwdLookup& cwd_of) {
  ProcessSnapshot s;
  auto rows = read_process_list();
  if (!rows) return std::unexpected(rows.error());
  s.rows = std::move(*rows);
  auto agents = core.with_db([](sqlite::Database& db) { return agent::list_agent_rows(db); });
  if (!agents) return fail(agents.error().message);
  s.owners = core.process_owner_map.snapshot();
  s.known = engine_child_pids(core);
  for (const auto& a : *agents) {
    std::error_code ec;
    auto folder = stdfs::canonical(a.workspace, ec);
    if (ec || is_broad_workspace(folder)) continue;
    s.roots.emplace_back(a.id, std::move(folder));
  }
  s.me = ::getpid();
  s.uid = ::getuid();
  s.now_ms = now_unix_ms();
  return attribute_processes(s, cwd_of);
}

Result<std::vector<core::AgentProcess>> list_agent_processes_body(core::Core& core, const CwdLookup& cwd_of) {
  auto list = collect_agent_processes(core, cwd_of);
  if (!list) return list;
  std::map<int32_t, core::AgentProcess> fresh;
  for (const auto& p : *list) fresh[p.pid] = p;
  core.listed_processes.with([&](auto& table) { table = std::move(fresh); });
  return list;
}

Status stop_agent_process_body(core::Core& core, int32_t pid, const CwdLookup& cwd_of) {
  auto listed = core.listed_processes.with([&](auto& table) -> std::optional<core::AgentProcess> {
    auto it = table.find(pid);
    if (it == table.end()) return std::nullopt;
    return it->second;
  });
  if (!listed) return fail("Process is not listed");
  auto fresh = collect_agent_processes(core, cwd_of);
  if (!fresh) return std::unexpected(fresh.error());
  const bool same = std::ranges::any_of(*fresh, [&](const core::AgentProcess& p) { return same_process(p, *listed); });
  core.listed_processes.with([&](auto& table) { table.erase(pid); });
  if (!same) return fail("Process is not listed");
  // The process alone: its group may be the agent program's, which the engine still runs.
  (void)::kill(pid, SIGTERM);
  bool start_present = false;
  int64_t start_ms = 0;
  const int64_t now = now_unix_ms();
  if (auto rows = read_process_list()) {
    for (const auto& row : *rows) {
      if (row.pid == pid) {
        start_present = true;
        start_ms = now - row.elapsed_seconds * 1000;
        break;
      }
    }
  }
  std::thread(kill_if_still_running, start_present, start_ms, pid).detach();
  return {};
}

std::string agent_processes_json(const std::vector<core::AgentProcess>& list) {
  Json out = Json::array();
  for (const auto& p : list) {
    Json row = Json::object();
    row["pid"] = p.pid;
    row["command"] = p.command;
    row["agentId"] = p.agent_id ? Json(*p.agent_id) : Json(nullptr);
    row["startedAt"] = p.started_at;
    out.push_back(std::move(row));
  }
  return json::write(out);
}

rt::Task<dispatch::CommandReply> list_agent_processes_command(dispatch::CommandContext ctx, dispatch::Args) {
  auto listing_job = rt::run_blocking([core = ctx.core]() -> dispatch::CommandReply {
    auto list = list_agent_processes_body(*core, [](pid_t p) { return platform::process_cwd(p); });
    if (!list) return std::unexpected(list.error());
    return agent_processes_json(*list);
  });
  co_return co_await std::move(listing_job);
}

rt::Task<dispatch::CommandReply> stop_agent_process_command(dispatch::CommandContext ctx, ProcessRef r) {
  auto stop_job = rt::run_blocking([core = ctx.core, pid = r.pid]() -> dispatch::CommandReply {
    auto stopped = stop_agent_process_body(*core, pid, [](pid_t p) { return platform::process_cwd(p); });
    if (!stopped) return std::unexpected(stopped.error());
    return std::string("null");
  });
  co_return co_await std::move(stop_job);
}

}  // namespace pellakin::chat
