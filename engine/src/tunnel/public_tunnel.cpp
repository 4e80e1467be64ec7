#include "engine/src/tunnel/public_tunnel.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>
#include <thread>

#include "base/fs/files.hpp"
#include "base/fs/write_all.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/automation/cloudflared_lookup.hpp"
#include "engine/src/automation/server_state.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/rt/redact.hpp"
#include "engine/src/rt/tunnel_groups.hpp"
#include "engine/src/tunnel/child_output.hpp"
#include "engine/src/pipeline/stale_child.hpp"
#include "engine/src/tunnel/pid_file.hpp"

namespace pellakin::tunnel {
namespace {

using namespace std::chrono_literals;
using named_clock = std::chrono::steady_clock;

std::filesystem::path public_pid_file(const std::filesystem::path& data) { return data / "public-tunnel.pid"; }
std::filesystem::path token_folder(const std::filesystem::path& data) { return data / "tools" / "public-tunnel"; }

// The folder is ours alone: made 0700 at once, refused when it is a link or another user's.
Status write_token_file(const std::filesystem::path& folder, const std::string& token) {
  if (auto made = fs::create_dirs(folder, 0700); !made) return made;
  struct stat st{};
  if (::lstat(folder.c_str(), &st) != 0) return fail(fs::errno_text(errno));
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) return failf("{} is not a folder", folder.string());
  if (st.st_uid != ::geteuid()) return failf("{} belongs to another user", folder.string());
  if (::chmod(folder.c_str(), 0700) != 0) return fail(fs::errno_text(errno));
  auto file = folder / "token";
  ::unlink(file.c_str());
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(fs::errno_text(errno));
  UniqueFd owned(fd);
  if (!fs::write_all(fd, token)) return fail(fs::errno_text(errno));
  return {};
}

void read_named_output(std::shared_ptr<automation::AutomationServerState> state, UniqueFd pipe, uint64_t generation,
                       uint64_t run, std::shared_ptr<OutputRing> ring) {
  read_output_lines(std::move(pipe), [&](const std::string& decoded) {
    std::string line = clean_output_line(decoded);
    if (line.empty()) return;
    bool gone = line.find("Unregistered tunnel connection") != std::string::npos;
    if (gone || line.find("Registered tunnel connection") != std::string::npos) {
      std::lock_guard guard(state->tunnel_mutex);
      auto& t = state->tunnel;
      if (t.generation == generation && t.run == run && t.child) {
        if (gone) {
          if (t.connections < 2) t.state = "reconnecting";
          if (t.connections > 0) --t.connections;
        } else {
          ++t.connections;
          t.state = "connected";
          t.last_message.reset();
        }
      }
    }
    ring->push(rt::redact_secrets(line));
  });
}

void public_tunnel_supervise(std::shared_ptr<automation::AutomationServerState> state, std::string program,
                             std::filesystem::path token_file, std::filesystem::path home, uint64_t generation) {
  const auto data = state->core->data_dir;
  uint32_t attempt = 0;
  auto still_ours = [&] {
    std::lock_guard guard(state->tunnel_mutex);
    return state->tunnel.generation == generation;
  };
  auto fail_here = [&](std::string text) {
    std::lock_guard guard(state->tunnel_mutex);
    if (state->tunnel.generation != generation) return;
    state->tunnel.state = "error";
    state->tunnel.last_message = std::move(text);
  };
  for (;;) {
    if (!still_ours()) return;
    auto ring = std::make_shared<OutputRing>();
    auto started_at = named_clock::now();
    if (auto made = fs::create_dirs(home, 0777); !made) return fail_here("Could not prepare cloudflared: " + made.error());
    process::Command command(program);
    command.args({"tunnel", "--no-autoupdate", "run", "--token-file", token_file.string()}).env_clear();
    command.env("HOME", home.string());
    if (const char* path = std::getenv("PATH")) command.env("PATH", path);
    const char* term = std::getenv("TERM");
    command.env("TERM", term ? term : "dumb");
    // As the quick link: the tunnel ends with the engine, however that ends.
    command.std_in(process::Stdio::null).std_out(process::Stdio::pipe).std_err(process::Stdio::pipe).new_process_group(true)
        .die_with_parent();
    uint64_t run = 0;
    {
      std::lock_guard guard(state->tunnel_mutex);
      auto& t = state->tunnel;
      if (t.generation != generation) return;
      auto child = command.spawn();
      if (!child) {
        t.state = "error";
        t.last_message = "Could not start cloudflared: " + child.error();
        return;
      }
      if (child->pgid() > 1) rt::register_tunnel_group(child->pgid());
      write_pid_file(public_pid_file(data), child->pid(), program);
      run = ++t.run;
      for (UniqueFd* pipe : {&child->stdout_pipe(), &child->stderr_pipe()}) {
        std::thread(read_named_output, state, std::move(*pipe), generation, run, ring).detach();
      }
      t.child = std::move(*child);
      t.state = "starting";
    }
    std::string how;
    std::string previous;
    std::optional<process::Child> ended_child;
    for (;;) {
      std::this_thread::sleep_for(50ms);
      std::lock_guard guard(state->tunnel_mutex);
      auto& t = state->tunnel;
      if (t.generation != generation || t.run != run) return;
      if (!t.child) {
        how = "gone";
      } else {
        auto done = t.child->try_wait();
        if (done && !*done) continue;
        how = done ? (*done)->describe() : done.error();
      }
      ended_child = std::move(t.child);
      t.child.reset();
      t.connections = 0;
      ++t.restarts;
      previous = t.state;
      t.state = "reconnecting";
      break;
    }
    if (ended_child) {
      if (ended_child->running()) stop_tunnel_child(*ended_child);
      else if (ended_child->pgid() > 1) rt::unregister_tunnel_group(ended_child->pgid());
    }
    std::error_code ec;
    std::filesystem::remove(public_pid_file(data), ec);
    if (attempt == 0 || (previous == "connected" && named_clock::now() - started_at >= 60s)) attempt = 0;
    auto delay = tunnel_restart_delay(state->tunnel_backoff_base, state->tunnel_backoff_cap, attempt);
    if (attempt < UINT32_MAX) ++attempt;
    {
      std::lock_guard guard(state->tunnel_mutex);
      if (state->tunnel.generation != generation) return;
      state->tunnel.last_message = fmt::format("cloudflared ended ({}); restarting in {} s. Last output: {}", how,
                                               whole_seconds_text(delay), ring->summary());
    }
    auto until = named_clock::now() + delay;
    while (named_clock::now() < until) {
      if (!still_ours()) return;
      std::this_thread::sleep_for(50ms);
    }
  }
}

}  // namespace

std::chrono::milliseconds tunnel_restart_delay(std::chrono::milliseconds base, std::chrono::milliseconds cap,
                                               uint32_t attempt) {
  uint64_t factor = uint64_t{1} << std::min<uint32_t>(attempt, 16);
  auto limit = static_cast<uint64_t>(cap.count());
  auto product = static_cast<uint64_t>(base.count()) * factor;
  return std::chrono::milliseconds(std::min(product, limit));
}

void public_tunnel_fail(automation::AutomationServerState& state, std::string text) {
  std::lock_guard guard(state.tunnel_mutex);
  state.tunnel.state = "error";
  state.tunnel.last_message = std::move(text);
}

void stop_public_tunnel(automation::AutomationServerState& state) {
  std::optional<process::Child> child;
  {
    std::lock_guard guard(state.tunnel_mutex);
    auto& t = state.tunnel;
    ++t.generation;
    t.state = "off";
    t.last_message.reset();
    t.connections = 0;
    child = std::move(t.child);
    t.child.reset();
  }
  if (child && child->running()) stop_tunnel_child(*child);
  const auto& data = state.core->data_dir;
  std::error_code ec;
  std::filesystem::remove(public_pid_file(data), ec);
  std::filesystem::remove(token_folder(data) / "token", ec);
  if (std::filesystem::is_empty(token_folder(data), ec) && !ec) std::filesystem::remove(token_folder(data), ec);
}

void named_tunnel_start(const std::shared_ptr<automation::AutomationServerState>& state) {
  const auto data = state->core->data_dir;
  // Before the stop below removes the pid file: a cloudflared an earlier engine left still runs.
  pipeline::read_pid_file(public_pid_file(data));
  stop_public_tunnel(*state);
  auto program = automation::resolve_cloudflared(*state);
  if (!program) {
    return public_tunnel_fail(*state, "cloudflared is not installed. Install it with `brew install cloudflared`, then "
                                      "turn public webhooks on again");
  }
  auto store = state->core->vault.with([](auto& s) { return s; });
  Result<std::optional<std::string>> token = fail("No keychain available");
  if (store) token = store->get(std::string(tunnel_token_name));
  if (!token) return public_tunnel_fail(*state, "The tunnel token could not be read: " + token.error());
  std::string trimmed = *token ? std::string(text::trim(**token)) : std::string();
  if (trimmed.empty()) {
    return public_tunnel_fail(*state, "No tunnel token yet: paste the token of your Cloudflare tunnel (Zero Trust > "
                                      "Networks > Tunnels)");
  }
  if (auto written = write_token_file(token_folder(data), trimmed); !written) {
    return public_tunnel_fail(*state, "The tunnel token file could not be written: " + written.error());
  }
  uint64_t generation = 0;
  {
    std::lock_guard guard(state->tunnel_mutex);
    auto& t = state->tunnel;
    generation = ++t.generation;
    t.state = "starting";
    t.last_message.reset();
    t.restarts = 0;
    t.connections = 0;
  }
  std::thread(public_tunnel_supervise, state, program->string(), token_folder(data) / "token",
              data / "tools" / "cloudflared-home-public", generation)
      .detach();
}

}  // namespace pellakin::tunnel
