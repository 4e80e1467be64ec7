#include "engine/src/workspace/terminal_session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/core/random.hpp"
#include "base/fs/files.hpp"
#include "base/fs/file_info.hpp"
#include "base/process/process.hpp"
#include "base/process/pty.hpp"
#include "base/rt/search_path.hpp"
#include "engine/src/chat/thread_store.hpp"
#include "engine/src/coding_git/process_tree.hpp"
#include "engine/src/coding_git/script_runs.hpp"
#include "engine/src/coding_git/terminals.hpp"
#include "engine/src/coding_git/thread_context.hpp"
#include "engine/src/core/agents.hpp"
#include "engine/src/core/emit.hpp"
#include "engine/src/core/events.hpp"
#include "engine/src/rt/child_env.hpp"
#include "engine/src/run/child_record.hpp"
#include "engine/src/workspace/coding_ports.hpp"

namespace pellakin::workspace {

namespace {

using coding_git::OpenTerminal;
using TerminalPtr = std::shared_ptr<OpenTerminal>;
using namespace std::chrono_literals;

constexpr std::size_t terminal_read_buffer = 16384;
constexpr std::size_t terminal_flush_bytes = 65536;
constexpr auto terminal_batch_window = 16ms;

Result<void> terminal_limit_check(const std::vector<TerminalPtr>& terminals, const void* owner,
                                  const std::string& agent_id) {
  int total = 0, of_agent = 0;
  for (const auto& t : terminals) {
    if (!t || t->owner != owner || t->exited.load()) continue;
    ++total;
    if (t->agent_id == agent_id) ++of_agent;
  }
  if (of_agent >= max_agent_terminals) return fail("Too many terminals for this bot");
  if (total >= max_live_terminals) return fail("Too many terminals are open");
  return {};
}

void prune_exited_terminals(std::vector<TerminalPtr>& terminals) {
  std::size_t exited = std::count_if(terminals.begin(), terminals.end(), [](const TerminalPtr& t) { return t && t->exited.load(); });
  for (auto it = terminals.begin(); it != terminals.end() && exited > kept_exited_terminals;) {
    if (*it && (*it)->exited.load()) {
      it = terminals.erase(it);
      --exited;
    } else {
      ++it;
    }
  }
}

Result<TerminalPtr> find_terminal(core::Core& core, const std::string& terminal_id) {
  TerminalPtr found;
  {
    auto held = coding_git::lock_global_list_b();
    for (const auto& t : coding_git::open_terminals(held)) {
      if (t && t->id == terminal_id) {
        found = t;
        break;
      }
    }
  }
  if (!found || !core::get_agent(core, found->agent_id)) return fail("Unknown terminal");
  return found;
}

Result<std::shared_ptr<UniqueFd>> live_writer(OpenTerminal& t) {
  std::lock_guard lock(t.writer_lock);
  if (!t.writer || t.exited.load()) return fail("The terminal has ended");
  return t.writer;
}

void emit_terminal_output(core::Core& core, const std::string& id, std::string& pending, bool final) {
  auto text = coding_git::take_pending_text(pending, final);
  if (!text) return;
  Json payload = Json::object();
  payload["terminalId"] = id;
  payload["data"] = std::move(*text);
  core::emit_event_json(core, core::events::terminal_output, payload);
}

// Drains the controlling side into the scrollback and batched output events.
void terminal_reader(core::CorePtr core, TerminalPtr t, std::shared_ptr<UniqueFd> master, std::promise<void> done) {
  std::string pending;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  char buffer[terminal_read_buffer];
  while (true) {
    int timeout = 100;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now()).count();
      timeout = static_cast<int>(std::clamp<int64_t>(left, 0, 1000));
    }
    pollfd p{master->get(), POLLIN, 0};
    int ready = ::poll(&p, 1, timeout);
    bool leave = false;
    if (ready > 0) {
      std::size_t want = std::max<std::size_t>(1, std::min(terminal_flush_bytes - std::min(pending.size(), terminal_flush_bytes), terminal_read_buffer));
      ssize_t n = ::read(master->get(), buffer, want);
      if (n > 0) {
        {
          std::lock_guard lock(t->scrollback_lock);
          t->scrollback.append(buffer, static_cast<std::size_t>(n));
          if (t->scrollback.size() > terminal_scrollback_limit) {
            t->scrollback.erase(0, t->scrollback.size() - terminal_scrollback_limit);
          }
        }
        pending.append(buffer, static_cast<std::size_t>(n));
        if (!deadline) deadline = std::chrono::steady_clock::now() + terminal_batch_window;
        if (pending.size() >= terminal_flush_bytes) {
          emit_terminal_output(*core, t->id, pending, false);
          deadline.reset();
        }
      } else if (n == 0) {
        leave = true;
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        leave = true;  // EIO: the terminal side has gone
      }
    }
    if (leave) break;
    if (deadline && std::chrono::steady_clock::now() >= *deadline) {
      emit_terminal_output(*core, t->id, pending, false);
      deadline.reset();
    }
    if (t->stop_reading.load()) break;
  }
  emit_terminal_output(*core, t->id, pending, true);
  done.set_value();
}

void terminal_exit_watcher(core::CorePtr core, TerminalPtr t, process::Child child, std::thread reader,
                           std::future<void> reader_done) {
  std::optional<run::RecordedChildGroup> recorded;
  recorded.emplace(core->data_dir, child.pid());
  auto status = child.wait();
  recorded.reset();
  t->exited.store(true);
  {
    auto held = coding_git::lock_terminal_shells();
    std::erase_if(coding_git::terminal_shells(held), [&](const coding_git::TerminalShell& s) { return s.pid == t->pid; });
  }
  coding_git::terminal_hangup(*t, false);
  if (reader_done.wait_for(500ms) != std::future_status::ready) {
    t->stop_reading.store(true);
    (void)reader_done.wait_for(1s);
  }
  if (reader.joinable()) reader.join();
  {
    std::lock_guard lock(t->writer_lock);
    t->writer.reset();
  }
  auto [code, signal] = coding_git::exit_status_parts(status);
  Json payload = Json::object();
  payload["terminalId"] = t->id;
  payload["code"] = code ? Json(*code) : Json(nullptr);
  payload["signal"] = signal ? Json(*signal) : Json(nullptr);
  core::emit_event_json(*core, core::events::terminal_exit, payload);
  notify_ports_changed(*core, t->agent_id, t->thread_id);
}

}  // namespace

Result<void> check_terminal_size(int64_t cols, int64_t rows) {
  if (cols < 1 || cols > 1000 || rows < 1 || rows > 1000) return fail("Terminal size must be 1 to 1000");
  return {};
}

std::string terminal_shell_program(const char* shell_env) {
  if (shell_env && *shell_env == '/' && fs::tool_file_executable(shell_env)) return shell_env;
  for (const char* candidate : {"/bin/zsh", "/bin/bash", "/bin/sh"}) {
    if (fs::tool_file_executable(candidate)) return candidate;
  }
  return "/bin/sh";
}

Result<std::string> terminal_open(const core::CorePtr& core, const std::string& agent_id,
                                  std::optional<int64_t> thread_id, int64_t cols, int64_t rows) {
  auto context = coding_git::agent_thread_context(*core, agent_id, thread_id);
  if (!context) return std::unexpected(context.error());
  if (!context->agent.coding.enabled || !context->agent.coding.terminal) return fail("The terminal is off for this bot");
  if (auto size = check_terminal_size(cols, rows); !size) return std::unexpected(size.error());
  if (thread_id) {
    auto thread = chat::load_thread_locked(*core, *thread_id);
    if (thread && thread->workspace_state == "creating") return fail("The worktree is being created");
  }
  const void* owner = core.get();
  {
    auto held = coding_git::lock_global_list_b();
    if (auto ok = terminal_limit_check(coding_git::open_terminals(held), owner, agent_id); !ok) return std::unexpected(ok.error());
  }

  auto pty = process::open_pty(static_cast<uint16_t>(cols), static_cast<uint16_t>(rows));
  if (!pty) return std::unexpected(pty.error());
  process::Command command(terminal_shell_program(std::getenv("SHELL")));
  rt::scrub_child_env(command);
  command.arg("-l").cwd(context->folder).env("PATH", rt::discover_login_path());
  command.env("TERM", "xterm-256color").env("COLORTERM", "truecolor");
  if (!std::getenv("LANG") && !std::getenv("LC_ALL")) command.env("LANG", "en_US.UTF-8");
  command.on_terminal(pty->terminal_path).die_with_parent();
  auto child = command.spawn();
  pty->terminal.reset();
  if (!child) return fail("Cannot start the shell: " + child.error());

  auto t = std::make_shared<OpenTerminal>();
  t->id = uuid_v4();
  t->agent_id = agent_id;
  t->thread_id = thread_id;
  t->cwd = context->folder;
  t->pid = static_cast<uint32_t>(child->pid());
  t->owner = owner;
  auto master = std::make_shared<UniqueFd>(std::move(pty->controller));
  t->writer = master;
  {
    auto held = coding_git::lock_global_list_b();
    auto& terminals = coding_git::open_terminals(held);
    auto ok = terminal_limit_check(terminals, owner, agent_id);
    if (!ok) {
      held.unlock();
      child->kill();
      (void)child->wait();
      return std::unexpected(ok.error());
    }
    prune_exited_terminals(terminals);
    terminals.push_back(t);
  }
  {
    auto held = coding_git::lock_terminal_shells();
    coding_git::terminal_shells(held).push_back({thread_id, agent_id, t->pid});
  }
  notify_ports_changed(*core, agent_id, thread_id);

  std::promise<void> done;
  auto done_future = done.get_future();
  std::thread reader(terminal_reader, core, t, master, std::move(done));
  std::thread(terminal_exit_watcher, core, t, std::move(*child), std::move(reader), std::move(done_future)).detach();
  return t->id;
}

Result<void> terminal_write(core::Core& core, const std::string& terminal_id, std::string_view data) {
  auto t = find_terminal(core, terminal_id);
  if (!t) return std::unexpected(t.error());
  if (data.size() > max_terminal_input) return fail("Too much input at once");
  auto master = live_writer(**t);
  if (!master) return std::unexpected(master.error());
  const auto start = std::chrono::steady_clock::now();
  std::size_t written = 0;
  while (written < data.size()) {
    ssize_t n = ::write((*master)->get(), data.data() + written, data.size() - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (std::chrono::steady_clock::now() - start > 2s) return fail("The terminal is not accepting input");
      pollfd p{(*master)->get(), POLLOUT, 0};
      (void)::poll(&p, 1, 50);
      continue;
    }
    return fail("The terminal has ended");
  }
  return {};
}

Result<void> terminal_resize(core::Core& core, const std::string& terminal_id, int64_t cols, int64_t rows) {
  auto t = find_terminal(core, terminal_id);
  if (!t) return std::unexpected(t.error());
  if (auto size = check_terminal_size(cols, rows); !size) return std::unexpected(size.error());
  auto master = live_writer(**t);
  if (!master) return std::unexpected(master.error());
  winsize size{static_cast<unsigned short>(rows), static_cast<unsigned short>(cols), 0, 0};
  if (::ioctl((*master)->get(), TIOCSWINSZ, &size) != 0) return fail("Cannot resize the terminal");
  if ((*t)->pid > 1) ::kill(-static_cast<pid_t>((*t)->pid), SIGWINCH);
  return {};
}

Result<void> terminal_close(core::Core& core, const std::string& terminal_id) {
  auto t = find_terminal(core, terminal_id);
  if (!t) return std::unexpected(t.error());
  {
    auto held = coding_git::lock_global_list_b();
    std::erase_if(coding_git::open_terminals(held), [&](const TerminalPtr& e) { return e && e->id == terminal_id; });
  }
  coding_git::terminal_hangup(**t, true);
  return {};
}

Result<std::string> terminal_replay(core::Core& core, const std::string& terminal_id) {
  auto t = find_terminal(core, terminal_id);
  if (!t) return std::unexpected(t.error());
  std::string kept;
  {
    std::lock_guard lock((*t)->scrollback_lock);
    std::size_t skip = 0;
    while (skip < 4 && skip < (*t)->scrollback.size() && (static_cast<unsigned char>((*t)->scrollback[skip]) & 0xC0) == 0x80) ++skip;
    kept = (*t)->scrollback.substr(skip);
  }
  auto text = coding_git::take_pending_text(kept, true);
  return text.value_or(std::string());
}

}  // namespace pellakin::workspace
