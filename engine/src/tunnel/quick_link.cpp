#include "engine/src/tunnel/quick_link.hpp"

#include <cstdlib>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/fs/files.hpp"
#include "base/json/json.hpp"
#include "base/regex/regex.hpp"
#include "engine/src/automation/cloudflared_lookup.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/db/settings.hpp"
#include "engine/src/remote/host_command.hpp"
#include "engine/src/remote/remote_settings.hpp"
#include "engine/src/rt/tunnel_groups.hpp"
#include "base/rt/search_path.hpp"
#include "engine/src/tunnel/child_output.hpp"
#include "engine/src/tunnel/cloudflared_download.hpp"
#include "engine/src/pipeline/stale_child.hpp"
#include "engine/src/tunnel/pid_file.hpp"

namespace pellakin::tunnel {
namespace {

using namespace std::chrono_literals;
using quick_clock = std::chrono::steady_clock;

std::filesystem::path quick_pid_file(const std::filesystem::path& data) { return data / "tunnel.pid"; }

const Regex& quick_link_regex() {
  static const Regex pattern = Regex::fixed(R"(https://([a-z0-9-]+)\.trycloudflare\.com)");
  return pattern;
}

// The first acceptable address in a line (the service's own "api" name is not one).
std::optional<std::string> quick_address_in(const std::string& line) {
  for (const RegexMatch& m : quick_link_regex().find_all(line)) {
    std::string_view name = m.group(line, 1);
    if (name == "api" || name.front() == '-' || name.back() == '-') continue;
    return std::string(m.group(line, 0));
  }
  return std::nullopt;
}

std::string quick_child_env(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : fallback;
}

struct AddressSlot {
  std::mutex lock;
  std::optional<std::string> address;
};

// Removes the pid file and, through the database, the host and the `remote.tunnel` row.
void forget_quick_link(QuickLinkContext& context, const std::optional<std::string>& host) {
  std::error_code ec;
  std::filesystem::remove(quick_pid_file(context.data), ec);
  context.core->with_db([&](sqlite::Database& db) { remote::forget_quick_link_tunnel(db, host); });
}

Status record_quick_link(QuickLinkContext& context, const std::string& url, const std::string& host, pid_t pid,
                         const std::string& exe) {
  Status recorded;
  context.core->with_db([&](sqlite::Database& db) {
    auto added = remote::add_allowed_host(db, host);
    if (!added) {
      recorded = fail(added.error());
      return;
    }
    Json row = Json::object();
    row["url"] = url;
    row["pid"] = pid;
    row["exe"] = exe;
    if (auto put = db::put_setting(db, remote::key_tunnel, json::write(row)); !put) recorded = fail(put.error().message);
  });
  return recorded;
}

void quick_link_watch(std::shared_ptr<QuickLinkContext> context, uint64_t generation, quick_clock::time_point deadline,
                      pid_t pid, std::string exe, std::shared_ptr<OutputRing> ring, std::shared_ptr<AddressSlot> slot) {
  for (;;) {
    std::unique_lock guard(context->lock);
    auto& st = context->state;
    if (st.generation != generation || !st.child) return;
    auto ended = st.child->try_wait();
    if (!ended || *ended) {
      std::string how = ended ? (*ended)->describe() : ended.error();
      if (st.child->pgid() > 1) rt::unregister_tunnel_group(st.child->pgid());
      st.child.reset();
      forget_quick_link(*context, st.host);
      st.status = QuickLinkStatus::failed;
      st.url.reset();
      st.host.reset();
      st.message = fmt::format("The quick link stopped: cloudflared ended ({}). Last output: {}", how, ring->summary());
      return;
    }
    std::optional<std::string> address;
    if (st.status == QuickLinkStatus::starting) {
      std::lock_guard slot_guard(slot->lock);
      address = slot->address;
    }
    if (address) {
      std::string host = address->substr(8);
      guard.unlock();
      auto recorded = record_quick_link(*context, *address, host, pid, exe);
      guard.lock();
      if (st.generation != generation) {
        guard.unlock();
        forget_quick_link(*context, host);
        return;
      }
      if (recorded) {
        st.host = host;
        st.url = *address;
        st.status = QuickLinkStatus::ready;
      } else {
        if (st.child) stop_tunnel_child(*st.child);
        st.child.reset();
        forget_quick_link(*context, host);
        st.status = QuickLinkStatus::failed;
        st.message = "The quick link could not be allowed: " + recorded.error();
        return;
      }
    } else if (st.status == QuickLinkStatus::starting && quick_clock::now() >= deadline) {
      stop_tunnel_child(*st.child);
      st.child.reset();
      forget_quick_link(*context, std::nullopt);
      st.status = QuickLinkStatus::failed;
      st.message = fmt::format("cloudflared did not give an address within {} seconds (is the internet reachable?). "
                               "Last output: {}",
                               whole_seconds_text(context->wait_limit()), ring->summary());
      return;
    }
    guard.unlock();
    std::this_thread::sleep_for(50ms);
  }
}

}  // namespace

QuickLinkContext::~QuickLinkContext() {
  if (state.child) stop_tunnel_child(*state.child);
}

std::chrono::milliseconds QuickLinkContext::wait_limit() {
  std::lock_guard guard(wait_lock);
  return wait;
}

bool QuickLinkContext::ready() {
  std::lock_guard guard(lock);
  return state.status == QuickLinkStatus::ready;
}

std::string quick_link_start(const std::shared_ptr<QuickLinkContext>& context) {
  auto& ctx = *context;
  bool idle = false;
  {
    std::lock_guard guard(ctx.lock);
    idle = ctx.state.status == QuickLinkStatus::off || ctx.state.status == QuickLinkStatus::failed;
  }
  std::optional<uint16_t> port;
  ctx.core->with_db([&](sqlite::Database& db) {
    // Only while no link of ours runs: the leftovers would include our own live child.
    if (idle) clear_quick_link_leftovers(ctx.data, db);
    port = remote::remote_listen_port(db);
  });
  if (!port) return "Quick link not available: the listener port is unknown";
  auto program = automation::find_cloudflared(ctx.data);
  uint64_t generation = 0;
  bool go_on = false;
  {
    std::lock_guard guard(ctx.lock);
    auto& st = ctx.state;
    // Only an idle link starts afresh: clearing a live one would kill this engine's own child.
    if (st.status == QuickLinkStatus::off || st.status == QuickLinkStatus::failed) {
      generation = ++st.generation;
      st.url.reset();
      st.message.reset();
      st.status = program ? QuickLinkStatus::starting : QuickLinkStatus::downloading;
      st.downloading = !program;
      st.progress = 0.0;
      go_on = true;
    }
  }
  auto fail_start = [&](std::string text) {
    std::lock_guard guard(ctx.lock);
    if (ctx.state.generation != generation) return;
    ctx.state.status = QuickLinkStatus::failed;
    ctx.state.message = std::move(text);
    ctx.state.downloading = false;
    ctx.state.url.reset();
  };
  if (go_on) {
    [&] {
      if (!program) {
        auto row = cloudflared_release_for_platform();
        if (!row) {
          return fail_start(fmt::format("There is no cloudflared download for this computer ({} {}). Install "
                                        "cloudflared, then try again",
                                        platform_os, platform_arch));
        }
        DownloadProgress sink;
        sink.is_cancelled = [&] {
          std::lock_guard guard(ctx.lock);
          return ctx.state.generation != generation;
        };
        sink.progress = [&](double f) {
          std::lock_guard guard(ctx.lock);
          if (ctx.state.generation != generation || ctx.state.status != QuickLinkStatus::downloading) return;
          ctx.state.progress = f;
          ctx.state.downloading = true;
        };
        sink.download_process = [&](std::optional<int32_t> pid) {
          std::lock_guard guard(ctx.lock);
          ctx.state.download_pid = pid;
        };
        std::string search = ctx.core->child_path.snapshot();
        if (search.empty()) search = rt::discover_login_path();
        auto got = cloudflared_download(ctx.data, *row, sink, search);
        if (!got) return fail_start(got.error());
        std::lock_guard guard(ctx.lock);
        if (ctx.state.generation != generation) return;
        ctx.state.status = QuickLinkStatus::starting;
        ctx.state.downloading = false;
        program = *got;
      }
      Status room;
      ctx.core->with_db([&](sqlite::Database& db) {
        room = remote::check_allowed_host_room(db, fmt::format("quick-link.{}", quick_tunnel_domain));
      });
      if (!room) return fail_start(room.error());
      pipeline::read_pid_file(quick_pid_file(ctx.data));
      auto home = ctx.data / "tools" / "cloudflared-home";
      if (auto made = fs::create_dirs(home, 0777); !made) return fail_start("Could not prepare cloudflared: " + made.error());
      const std::string exe = program->string();
      process::Command command(exe);
      command.args({"tunnel", "--no-autoupdate", "--url", fmt::format("http://127.0.0.1:{}", *port)}).env_clear();
      command.env("HOME", home.string());
      if (const char* path = std::getenv("PATH")) command.env("PATH", path);
      command.env("TERM", quick_child_env("TERM", "dumb"));
      // The link runs while the engine runs: one the engine left would keep its port public for
      // whatever takes it next.
      command.std_in(process::Stdio::null).std_out(process::Stdio::pipe).std_err(process::Stdio::pipe).new_process_group(true)
          .die_with_parent();
      std::lock_guard guard(ctx.lock);
      auto& st = ctx.state;
      if (st.generation != generation) {
        st.status = QuickLinkStatus::failed;
        st.message = "Cancelled";
        return;
      }
      auto child = command.spawn();
      if (!child) {
        st.status = QuickLinkStatus::failed;
        st.message = "Could not start cloudflared: " + child.error();
        return;
      }
      if (child->pgid() > 1) rt::register_tunnel_group(child->pgid());
      write_pid_file(quick_pid_file(ctx.data), child->pid(), exe);
      auto ring = std::make_shared<OutputRing>();
      auto slot = std::make_shared<AddressSlot>();
      for (UniqueFd* pipe : {&child->stdout_pipe(), &child->stderr_pipe()}) {
        std::thread([fd = std::move(*pipe), ring, slot]() mutable {
          read_output_lines(std::move(fd), [&](const std::string& line) {
            if (auto address = quick_address_in(line)) {
              std::lock_guard slot_guard(slot->lock);
              if (!slot->address) slot->address = *address;
            }
            if (auto cleaned = clean_output_line(line); !cleaned.empty()) ring->push(std::move(cleaned));
          });
        }).detach();
      }
      pid_t pid = child->pid();
      st.child = std::move(*child);
      st.status = QuickLinkStatus::starting;
      auto deadline = quick_clock::now() + ctx.wait_limit();
      std::thread(quick_link_watch, context, generation, deadline, pid, canonical_program(exe), ring, slot).detach();
    }();
  }

  auto limit = quick_clock::now() + ctx.wait_limit() + 5s;
  std::optional<std::string> url, message;
  QuickLinkStatus status;
  for (;;) {
    {
      std::lock_guard guard(ctx.lock);
      status = ctx.state.status;
      url = ctx.state.url;
      message = ctx.state.message;
    }
    if (status == QuickLinkStatus::downloading) limit = quick_clock::now() + ctx.wait_limit() + 5s;
    else if (status != QuickLinkStatus::starting || quick_clock::now() >= limit) break;
    std::this_thread::sleep_for(50ms);
  }
  if (status != QuickLinkStatus::ready || !url) {
    return "Quick link not available: " + message.value_or("cloudflared did not start");
  }
  Result<std::string> pairing = fail("");
  ctx.core->with_db([&](sqlite::Database& db) {
    remote::TunnelHooks hooks;
    hooks.running_quick_link = running_quick_link_address;
    pairing = remote::remote_host_command(db, "pair", {}, hooks);
  });
  return fmt::format("Quick link: {}\n(public: anyone with this link reaches the pairing page; stop the server to close "
                     "it)\n{}",
                     *url, pairing ? *pairing : "No pairing code: " + pairing.error());
}

void stop_quick_link(QuickLinkContext& context) {
  std::optional<process::Child> child;
  std::optional<int32_t> download;
  std::optional<std::string> host;
  bool was_live = false;
  {
    std::lock_guard guard(context.lock);
    auto& st = context.state;
    was_live = st.status == QuickLinkStatus::downloading || st.status == QuickLinkStatus::starting ||
               st.status == QuickLinkStatus::ready;
    ++st.generation;
    st.status = QuickLinkStatus::off;
    st.url.reset();
    st.message.reset();
    st.downloading = false;
    child = std::move(st.child);
    st.child.reset();
    download = std::exchange(st.download_pid, std::nullopt);
    host = std::exchange(st.host, std::nullopt);
  }
  if (download && *download >= 2) process::kill_process_group(*download);
  if (child) stop_tunnel_child(*child);
  if (child || host || was_live) forget_quick_link(context, host);
}

std::optional<std::string> running_quick_link_address(sqlite::Database& db) {
  auto saved = remote::read_saved_tunnel(db);
  if (!saved || !saved->pid || !saved->exe) return std::nullopt;
  if (!runs_same_program(*saved->pid, *saved->exe)) return std::nullopt;
  return saved->url;
}

void clear_quick_link_leftovers(const std::filesystem::path& data, sqlite::Database& db) {
  pipeline::read_pid_file(quick_pid_file(data));
  if (auto saved = remote::read_saved_tunnel(db); saved && saved->pid && saved->exe) {
    (void)pipeline::kill_stale_child(*saved->pid, *saved->exe);
  }
  (void)db::delete_setting(db, remote::key_tunnel);
  auto options = remote::read_remote_options(db);
  if (!options) {
    std::fprintf(stderr, "Quick link hosts not cleaned up: %s\n", options.error().c_str());
    return;
  }
  const std::string suffix = fmt::format(".{}", quick_tunnel_domain);
  auto hosts = options->allowed_hosts;
  std::erase_if(hosts, [&](const std::string& h) { return h.ends_with(suffix); });
  if (hosts.size() == options->allowed_hosts.size()) return;
  if (auto saved = remote::save_remote_options(db, std::nullopt, hosts); !saved) {
    std::fprintf(stderr, "Quick link hosts not cleaned up: %s\n", saved.error().c_str());
  }
}

}  // namespace pellakin::tunnel
