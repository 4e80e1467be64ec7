#include "engine/src/turn/claude/warm_pool.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <limits>
#include <utility>
#include <variant>
#include <vector>

#include "base/crypto/siphash.hpp"
#include "base/json/json.hpp"
#include "base/process/async.hpp"
#include "engine/src/sandbox/paths.hpp"
#include "engine/src/turn/launch/run_mcp_config.hpp"
#include "engine/src/rt/race.hpp"

namespace pellakin::turn {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto reap_wait_limit = std::chrono::seconds(2);

void feed_text(crypto::SipHash13& h, std::string_view text) {
  h.write_u64(text.size());
  h.write(text);
}

std::optional<int64_t> task_id_of(const Json& value) {
  if (value.is_number_integer()) {
    if (value.is_number_unsigned() && value.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))
      return std::nullopt;
    return value.get<int64_t>();
  }
  if (!value.is_string()) return std::nullopt;
  std::string_view text = value.get_ref<const std::string&>();
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text == "-") return std::nullopt;
  int64_t id = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return id;
}

// Drops "--task <id>" from every server's arguments, and the bridge's token from its
// environment (both change with every run); the first id found is the alias.
void strip_bridge_task(Json& config, std::optional<int64_t>& alias) {
  if (!config.is_object()) return;
  auto servers = config.find("mcpServers");
  if (servers == config.end() || !servers->is_object()) return;
  for (auto& [name, server] : servers->items()) {
    if (!server.is_object()) continue;
    auto env = server.find("env");
    if (env != server.end() && env->is_object()) env->erase(std::string(kBridgeTokenVar));
    auto args = server.find("args");
    if (args == server.end() || !args->is_array()) continue;
    auto it = std::find(args->begin(), args->end(), Json("--task"));
    if (it == args->end()) continue;
    auto at = std::distance(args->begin(), it);
    if (std::size_t(at + 1) < args->size()) {
      auto id = task_id_of((*args)[at + 1]);
      if (!alias && id) alias = id;
      args->erase(args->begin() + at + 1);
    }
    args->erase(args->begin() + at);
  }
}

}  // namespace

CommandFingerprint command_fingerprint(const process::Command& command, const std::optional<std::string>& mcp_file_text) {
  CommandFingerprint out;
  const auto& args = command.arguments();
  // The engine's own configuration file, named afresh for each run: wherever the command names
  // it (after --mcp-config, and as the walls' parameter that lets the run read it, there in its
  // canonical form) it counts by what it holds. Text that is not JSON counts by its path.
  std::vector<std::string> run_file_names;
  std::optional<std::string> run_file;
  if (mcp_file_text) {
    auto config = std::find(args.begin(), args.end(), "--mcp-config");
    auto parsed = json::parse(*mcp_file_text);
    if (config != args.end() && config + 1 != args.end() && parsed) {
      strip_bridge_task(*parsed, out.task_alias);
      run_file = json::write(*parsed);
      run_file_names = {config[1], sandbox::canonicalize_lenient(config[1])};
    }
  }
  auto names_run_file = [&](std::string_view text) {
    return std::find(run_file_names.begin(), run_file_names.end(), text) != run_file_names.end();
  };
  crypto::SipHash13 h;
  feed_text(h, command.program());
  const auto& folder = command.working_folder();
  h.write_u8(folder ? 1 : 0);
  if (folder) feed_text(h, *folder);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--resume") {
      ++i;
      continue;
    }
    if (run_file) {
      const auto eq = arg.find('=');
      const bool whole = names_run_file(arg);
      if (whole || (eq != std::string::npos && names_run_file(std::string_view(arg).substr(eq + 1)))) {
        h.write_u8(0xFE);
        if (!whole) feed_text(h, std::string_view(arg).substr(0, eq + 1));
        h.write_str(*run_file);
        continue;
      }
    }
    feed_text(h, arg);
    if (arg == "--mcp-config" && i + 1 < args.size() && !names_run_file(args[i + 1])) {
      ++i;
      if (auto parsed = json::parse(args[i])) {
        strip_bridge_task(*parsed, out.task_alias);
        h.write_str(json::write(*parsed));
      } else {
        // A file path: unique to that path.
        h.write_str(args[i]);
      }
    }
  }
  const auto& env = command.environment();  // sorted by key
  h.write_u64(env.size());
  for (const auto& [key, value] : env) {
    feed_text(h, key);
    h.write_u8(1);
    feed_text(h, value);
  }
  out.value = h.finish();
  return out;
}

BridgeTokenHold::~BridgeTokenHold() {
  if (auto core = core_.lock()) forget_bridge_token(*core, token_);
}

bool warm_pool_candidate(const agent::Agent& agent) {
  return agent.provider == "claude" && agent.coding.enabled && agent.coding.warm_process && !agent.computer.enabled;
}

void set_task_alias(core::Core& core, int64_t launch_task, int64_t current_task) {
  core.ipc.task_replacements.with([&](auto& map) {
    if (launch_task == current_task) {
      map.erase(launch_task);
    } else {
      map[launch_task] = current_task;
    }
  });
}

void remove_task_alias(core::Core& core, int64_t launch_task) {
  core.ipc.task_replacements.with([&](auto& map) { map.erase(launch_task); });
}

namespace {

// Take: the reply channel the program is handed over on. None: stop.
struct WarmCommand {
  std::optional<core::OneShotSender<std::unique_ptr<WarmProcess>>> take;
};

struct WarmControlLine : core::WarmControl {
  explicit WarmControlLine(core::OneShotSender<WarmCommand> s) : sender(std::move(s)) {}
  core::OneShotSender<WarmCommand> sender;
};

// Ends the entry of the key when it is still this task's, with its alias.
void leave_table(const std::weak_ptr<core::Core>& weak, const core::WarmProcessKey& key, uint64_t entry_id) {
  auto core = weak.lock();
  if (!core) return;
  std::optional<core::WarmProcess> mine;
  {
    std::lock_guard lock(core->warm_processes->mutex);
    auto& entries = core->warm_processes->entries;
    auto range = entries.equal_range(key);
    for (auto it = range.first; it != range.second; ++it) {
      if (it->second.entry_id == entry_id) {
        mine = std::move(it->second);
        entries.erase(it);
        break;
      }
    }
  }
  if (mine && mine->task_alias) remove_task_alias(*core, *mine->task_alias);
  // `mine` holds this task's own control line: dropping it only closes a channel nobody reads.
}

// Completes once the parked program wrote something (or ended its output).
rt::Task<void> watch_output(LineReader& reader, bool& seen) {
  auto line = co_await reader.read_next_line();
  auto state = co_await asio::this_coro::cancellation_state;
  // A read ended by the race's cancellation (another branch won) is no output.
  seen = !(std::holds_alternative<LineFailed>(line) && state.cancelled() != asio::cancellation_type::none);
}

rt::Task<void> warm_session_task(core::WarmProcessKey key, std::unique_ptr<WarmProcess> process,
                                 std::weak_ptr<core::Core> weak, uint64_t entry_id,
                                 core::OneShotReceiver<WarmCommand> control, std::chrono::milliseconds idle) {
  asio::steady_timer timer(co_await asio::this_coro::executor, idle);
  bool output_seen = false;
  auto raced = rt::race(control.wait_ready(), watch_output(*process->reader, output_seen),
                        process::async_exit_ready(process->child), timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  auto event = co_await std::move(raced);
  // Output read in the same pass as a take (its branch lost), or there unread, counts as well.
  output_seen = output_seen || process->reader->has_unread_output();
  if (event.index() == 0) {
    auto command = co_await control.recv();
    if (command && command->take && output_seen) {
      // The taker took the entry out already; dropping the hand-over sends it to a fresh start.
      command->take.reset();
      co_await stop_warm_process(*process);
      co_return;
    }
    if (command && command->take) {
      // A taker that is gone (its turn stopped) refuses it: the program goes down with it.
      (void)command->take->send(std::move(process));
      co_return;
    }
    // Stopped from outside: the stopper took the entry out already. Its alias goes too (the
    // engine's other stops do not drop it).
    if (process->launch_task) {
      if (auto core = weak.lock()) remove_task_alias(*core, *process->launch_task);
    }
    co_await stop_warm_process(*process);
    co_return;
  }
  // Output (or its end), an exit or the idle limit: the program cannot be trusted with a turn.
  leave_table(weak, key, entry_id);
  // A stop from outside kills the group too, so the exit can win the race with the control line:
  // the stopper took the entry out already, and its alias goes here then.
  if (process->launch_task) {
    if (auto core = weak.lock()) remove_task_alias(*core, *process->launch_task);
  }
  co_await stop_warm_process(*process);
}

}  // namespace

rt::Task<void> stop_warm_process(WarmProcess& process) {
  if (process.process_group >= 2) (void)process::kill_process_group(process.process_group);
  if (process.stdin) {
    if (auto lock = process.stdin->try_lock()) lock->close();
  }
  if (!process.child.running()) co_return;
  process.child.kill();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto deadline = Clock::now() + reap_wait_limit;
  // A failed poll means the child is no longer ours to reap.
  for (auto polled = process.child.try_wait(); polled && !*polled; polled = process.child.try_wait()) {
    if (Clock::now() >= deadline) {
      // Left to the system: waiting longer would hold the runtime.
      process.child.detach();
      co_return;
    }
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

void stop_warm_entry(core::Core& core, core::WarmProcess entry) {
  if (entry.task_alias) remove_task_alias(core, *entry.task_alias);
  core::kill_process_entry(entry);
}

void park_warm_process(core::Core& core, const core::WarmProcessKey& key, const CommandFingerprint& fingerprint,
                       std::string session_id, std::unique_ptr<WarmProcess> process) {
  auto& pool = *core.warm_processes;
  uint64_t entry_id = pool.next_entry_id.fetch_add(1);
  // A reused program keeps the task id its bridge was started with, not this turn's.
  if (!process->launch_task) process->launch_task = fingerprint.task_alias;
  auto [sender, receiver] = core::one_shot<WarmCommand>();
  core::WarmProcess entry;
  entry.process_group = process->process_group;
  entry.task_alias = process->launch_task;
  entry.session_id = std::move(session_id);
  entry.fingerprint = fingerprint.value;
  entry.entry_id = entry_id;
  entry.parked_at = Clock::now();
  entry.control = std::make_unique<WarmControlLine>(std::move(sender));
  auto limits = pool.limits.snapshot();

  std::vector<core::WarmProcess> aside;
  {
    std::lock_guard lock(pool.mutex);
    auto range = pool.entries.equal_range(key);
    for (auto it = range.first; it != range.second;) {
      aside.push_back(std::move(it->second));
      it = pool.entries.erase(it);
    }
    pool.entries.emplace(key, std::move(entry));
    while (pool.entries.size() > limits.max_entries) {
      auto oldest = std::min_element(pool.entries.begin(), pool.entries.end(), [](const auto& a, const auto& b) {
        return a.second.parked_at < b.second.parked_at;
      });
      aside.push_back(std::move(oldest->second));
      pool.entries.erase(oldest);
    }
  }
  for (auto& e : aside) stop_warm_entry(core, std::move(e));
  // Its race of control line, output, exit and idle timer runs on one strand (see the claude turn).
  auto watch = warm_session_task(key, std::move(process), core.weak_from_this(), entry_id, std::move(receiver),
                                 limits.idle_limit);
  rt::spawn(std::move(watch));
}

rt::Task<std::optional<TakenWarm>> take_warm_process(core::CorePtr core, core::WarmProcessKey key,
                                                     uint64_t fingerprint, std::string session_id) {
  std::vector<core::WarmProcess> taken;
  {
    std::lock_guard lock(core->warm_processes->mutex);
    auto& entries = core->warm_processes->entries;
    auto range = entries.equal_range(key);
    for (auto it = range.first; it != range.second;) {
      taken.push_back(std::move(it->second));
      it = entries.erase(it);
    }
  }
  std::optional<core::WarmProcess> chosen;
  for (auto& e : taken) {
    if (e.task_alias) remove_task_alias(*core, *e.task_alias);
    if (!chosen && e.fingerprint == fingerprint && e.session_id == session_id &&
        dynamic_cast<WarmControlLine*>(e.control.get())) {
      chosen = std::move(e);
    } else {
      core::kill_process_entry(e);
    }
  }
  if (!chosen) co_return std::nullopt;

  auto [reply, answer] = core::one_shot<std::unique_ptr<WarmProcess>>();
  WarmCommand command;
  command.take = std::move(reply);
  auto* line = static_cast<WarmControlLine*>(chosen->control.get());
  if (!line->sender.send(std::move(command))) co_return std::nullopt;

  // Answered at once by the program's watch, or closed when the watch ends (it stops the program
  // itself then, within its reap bound): waiting on it without a bound of its own, since a slow
  // answer under load is no reason to drop a program that may be kept.
  auto got = co_await answer.recv();
  if (!got || !*got) co_return std::nullopt;
  std::unique_ptr<WarmProcess> process = std::move(*got);
  if (auto polled = process->child.try_wait(); !polled || *polled) {
    co_await stop_warm_process(*process);
    co_return std::nullopt;
  }
  if (process->stderr_capture) clear_shared_stderr(*process->stderr_capture);
  TakenWarm out;
  out.launch_task = process->launch_task;
  out.process = std::move(process);
  co_return out;
}

}  // namespace pellakin::turn
