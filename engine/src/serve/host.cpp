#include "engine/src/serve/host.hpp"
#include "engine/src/telegram/bot_loop.hpp"
#include "engine/src/serve/host_action.hpp"
#include "engine/src/serve/host_cli.hpp"
#include "engine/src/remote/host_command.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "base/text/utf8.hpp"
#include "engine/src/automation/automation_commands.hpp"
#include "engine/src/automation/public_listener.hpp"
#include "engine/src/connector/service_url.hpp"
#include "engine/src/core/data_folder.hpp"
#include "engine/src/core/event_hub.hpp"
#include "engine/src/db/background_checkpoints.hpp"
#include "engine/src/voice/assistant_follow.hpp"
#include "engine/src/ipc/server.hpp"
#include "engine/src/mcp/servers.hpp"
#include "engine/src/rt/stop_signal.hpp"
#include "engine/src/run/run_queue.hpp"
#include "engine/src/serve/background.hpp"
#include "engine/src/serve/early_stop.hpp"
#include "engine/src/serve/model_warm.hpp"
#include "engine/src/serve/owner_channel.hpp"
#include "engine/src/serve/public_webhook_cli.hpp"
#include "engine/src/serve/remote_listener.hpp"
#include "engine/src/serve/run_cap.hpp"
#include "engine/src/serve/serve_connector.hpp"
#include "engine/src/serve/serve_options.hpp"
#include "engine/src/serve/shutdown.hpp"
#include "engine/src/serve/tunnel_files.hpp"
#include "engine/src/startup/open_core.hpp"
#include "engine/src/tailscale/tailscale_serve.hpp"
#include "engine/src/pipeline/stale_child.hpp"
#include "engine/src/tunnel/public_tunnel.hpp"
#include "engine/src/tunnel/quick_link.hpp"
#include "engine/src/task_run/provider_road.hpp"
#include "engine/src/vault/choose_keychain.hpp"
#include "versions.hpp"

namespace pellakin::serve {
namespace {

void print_error(const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); }

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !text::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// Set before the engine state opens; runs name this host "cloud" instead of "mac".
std::atomic<bool> server_host{false};

// The process's one secret store, set once.
std::shared_ptr<core::SecretStore>& process_secret_store() {
  static std::shared_ptr<core::SecretStore> store;
  return store;
}

}  // namespace

PreparedCore prepare_serve_core(const std::filesystem::path& data_dir, const RunCapChoice& choice,
                                core::EventSink sink) {
  auto store = vault::choose_keychain(data_dir);
  if (!store) return {nullptr, 1, store.error()};
  if (!process_secret_store()) process_secret_store() = *store;
  auto cap = settle_run_cap(choice, env_text("PELLAKIN_MAX_RUNS"));
  if (!cap) return {nullptr, 2, *&cap.error()};
  startup::OpenOptions options;
  options.run_cap = *cap;
  options.vault = process_secret_store();
  options.run_queue_starter = run::run_queue_starter(task_run::provider_run_engine());
  auto opened = startup::open_core(data_dir, std::move(sink), std::move(options));
  if (!opened) return {nullptr, 1, opened.error()};
  (void)mcp::migrate_mcp_secrets(**opened);  // mcp server values left in rows go to the secret store
  return {*opened, 0, {}};
}

namespace {

std::string run_cap_text(const core::Core& core) {
  return core.run_slots->limit() == 0 ? "no cap" : std::to_string(core.run_slots->limit());
}

// The named tunnel, the public webhook listener, then the automation API.
rt::Task<void> stop_serve_listeners(std::shared_ptr<automation::AutomationServerState> state) {
  auto end_named = [state] { tunnel::stop_public_tunnel(*state); };
  auto named_ending = rt::run_blocking(end_named);
  co_await std::move(named_ending);
  auto public_end = automation::stop_public_webhook_listener(state);
  co_await std::move(public_end);
  auto automation_end = automation::stop_automation_at_serve(state);
  co_await std::move(automation_end);
}

// Once, after the listener has recorded its port; nothing waits for it.
rt::Task<void> print_tailscale_url(core::CorePtr core, std::shared_ptr<std::atomic<bool>> serving) {
  auto asking = rt::run_blocking([core] { return tailscale::tailscale_url(*core); });
  auto text = co_await std::move(asking);
  std::string line = text ? *text : std::string("Tailscale URL not available");
  if (line.starts_with("Tailscale URL: ")) serving->store(true);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

rt::Task<void> print_quick_link(std::shared_ptr<tunnel::QuickLinkContext> quick) {
  auto starting = rt::run_blocking([quick] { return tunnel::quick_link_start(quick); });
  auto text = co_await std::move(starting);
  std::string line = text ? *text : std::string("Quick link not available");
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

rt::Task<Result<void>> serve_main(ServeOptions options, std::filesystem::path data_dir, core::CorePtr core,
                                  std::shared_ptr<core::EventHub> hub, rt::StopSignalPtr stop) {
  spawn_stop_signal_watch(stop, core);
  // A stop asked for while the engine starts skips what is not started yet and the banner; what
  // is started stops below, in the order of a stop after the banner.
  auto starting = [&stop] { return !stop->is_set(); };
  // Started once the banner is out; until then (and without a second connection) the engine's
  // own commits checkpoint, as before.
  Result<std::shared_ptr<db::BackgroundCheckpoints>> checkpoints = fail("not started");
  auto stop_checkpoints = [&core, &checkpoints] {
    if (checkpoints) core->with_db([&](sqlite::Database& db) { db::stop_background_checkpoints(db, *checkpoints); });
  };

  auto service = connector::normalize_service_url(env_text("CORVESSA_URL"), env_text("CORVESSA_RUNNER_TOKEN"));
  if (auto* refused = std::get_if<std::string>(&service)) print_error("connector: off, " + *refused);
  std::optional<ServeConnector> connector;
  if (starting()) connector = start_serve_connector(core, service);

  auto listener_state = std::make_shared<automation::AutomationServerState>(core);
  if (starting()) {
    auto automation_start = automation::start_automation_at_serve(listener_state);
    co_await std::move(automation_start);
  }
  auto public_read = rt::run_blocking([core] {
    return core->with_db([](sqlite::Database& db) { return automation::read_public_webhook_settings(db); });
  });
  auto public_settings = co_await std::move(public_read);
  const bool public_on = public_settings && public_settings->enabled;
  if (public_on && starting()) {
    auto public_start = automation::start_public_webhook_listener(listener_state, *public_settings);
    co_await std::move(public_start);
    std::optional<std::string> problem;
    {
      std::lock_guard hold(listener_state->public_problem_mutex);
      problem = listener_state->public_start_problem;
    }
    if (problem) {
      print_error("Public webhooks not started: " + *problem);
    } else if (starting()) {
      auto start_named = [listener_state] { tunnel::named_tunnel_start(listener_state); };
      auto named_starting = rt::run_blocking(start_named);
      co_await std::move(named_starting);
    }
  } else if (!public_on) {
    // Public webhooks are off: a named tunnel left by an earlier run ends.
    pipeline::read_pid_file(data_dir / "public-tunnel.pid");
    remove_public_tunnel_token(public_tunnel_tools_dir(data_dir));
  }

  // A stop key saved before is grabbed again before the banner says the engine is up.
  if (starting()) co_await rt::run_blocking([&core] { voice::register_stop_hotkey(core); });

  auto quick = std::make_shared<tunnel::QuickLinkContext>(data_dir, core);
  auto tailscale_serving = std::make_shared<std::atomic<bool>>(false);
  // Forwarding headers name the client only behind this engine's own quick link or Tailscale serve.
  std::function<bool()> trust_forwarded = [quick, tailscale_serving] { return quick->ready() || tailscale_serving->load(); };
  std::vector<std::string> listeners;
  Result<std::string> remote = fail("not started");
  if (starting()) {
    remote = co_await start_remote_listener(options, core, hub, stop, listener_state, trust_forwarded);
    if (!remote && starting()) {
      auto listeners_end = stop_serve_listeners(listener_state);
      co_await std::move(listeners_end);
      stop->set();
      co_await rt::run_blocking([&] {
        stop_checkpoints();
        checkpoint_wal(*core);
      });
      co_return failf("remote did not start: {}", remote.error());
    }
  }
  // The owner's door to every command; serve goes on without it, as the web server and the
  // command line still work.
  Result<ipc::LocalListenerPtr> owner = fail("not started");
  if (starting()) {
    owner = open_owner_channel(dispatch::CommandContext{core, listener_state});
    if (!owner) print_error(fmt::format("warning: {} did not open: {}", owner_socket_path(data_dir).string(), owner.error()));
  }

  rt::StopSignalPtr model_warm_ended;
  bool banner_out = false;
  if (starting()) {
    listeners.push_back("remote " + *remote);
    auto keychain = core->vault.with([](auto& store) {
      return store ? store->status() : core::SecretStoreStatus{"none", false, std::nullopt};
    });
    auto limit = open_file_soft_limit();
    std::string banner = fmt::format("Pellakin serve {}: {}; data {}; keychain {}; open files {}; max runs {}",
                                     engine_version, fmt::join(listeners, ", "), data_dir.string(), keychain.backend,
                                     limit ? std::to_string(*limit) : "?", run_cap_text(*core));
    std::printf("%s\n", banner.c_str());
    std::fflush(stdout);
    banner_out = true;
    // A server or a login over ssh has no Secret Service: say so where the reader looks next.
    if (keychain.backend == "none")
      print_error(fmt::format("keychain none{}: tokens, API keys and vault entries cannot be kept. To keep them in an "
                              "encrypted file in the data folder, stop this engine (Ctrl-C) and start it with "
                              "PELLAKIN_KEYCHAIN=file.",
                              keychain.reason ? " (" + *keychain.reason + ")" : std::string()));
    // Nothing the banner promises waits for these: the background checkpoints, the timed loops
    // and the Telegram bot.
    checkpoints = co_await rt::run_blocking([&core] {
      auto started = core->with_db([](sqlite::Database& db) { return db::start_background_checkpoints(db); });
      telegram::start_telegram_bot(*core);
      return started;
    });
    spawn_serve_tasks(core);
    model_warm_ended = start_model_warm(core, stop);
    if (options.tunnel) rt::spawn(print_quick_link(quick));
    if (options.tailscale) rt::spawn(print_tailscale_url(core, tailscale_serving));
  }

  co_await stop->wait();
  if (owner) {
    auto closing = rt::run_blocking([listener = *owner] { ipc::close_local_listener(listener); });
    co_await std::move(closing);
  }
  auto end_quick_link = [quick] { tunnel::stop_quick_link(*quick); };
  auto quick_link_stopping = rt::run_blocking(end_quick_link);
  co_await std::move(quick_link_stopping);
  auto listeners_stop = stop_serve_listeners(listener_state);
  co_await std::move(listeners_stop);
  if (connector) {
    auto leaving = stop_serve_connector(std::move(*connector));
    co_await std::move(leaving);
  }
  // An abandoned warm is gone before the last writes and the checkpoint.
  if (model_warm_ended) co_await model_warm_ended->wait();
  co_await rt::run_blocking([&core] {
    run::stop_run_queues(*core);
    ipc::stop_ipc_server(*core);
  });
  co_await rt::run_blocking([&] {
    stop_checkpoints();
    checkpoint_wal(*core);
  });
  // Stopped before the banner: what had started is stopped again, and none of it served.
  if (!banner_out) print_error("Nothing was started yet.");
  co_return Result<void>{};
}

// GCC 12 pairs the coroutine frame's release inside Asio (its own recycling allocator, which
// takes and frees the frame with the same functions) with another allocation when the frame's
// life is inlined here, and warns of a mismatch (-Wmismatched-new-delete) that is not there.
// Kept out of line so that the silencing covers the one place it is read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
[[gnu::noinline]] int run_serve(const ServeOptions& options, const std::filesystem::path& data_dir, UniqueFd lock) {
  // Neither the owner's door nor the agents' tools could open there: said before anything starts,
  // not found out later by a call that finds no engine.
  if (auto unusable = owner_socket_unusable(data_dir)) {
    print_error("error: " + *unusable);
    return 1;
  }
  auto hub = core::new_event_hub();
  server_host = true;
  auto prepared = prepare_serve_core(data_dir, options.max_runs, [hub](std::string_view name, Json payload) {
    hub->publish(name, std::move(payload));
  });
  if (!prepared.core) {
    print_error("error: " + prepared.error);
    return prepared.exit_code;
  }
  auto stop = rt::StopSignal::create();
  auto result = rt::block_on(serve_main(options, data_dir, prepared.core, hub, stop));
  int code = 0;
  if (!result) {
    print_error("error: " + result.error());
    code = 1;
  }
  lock.reset();
  return code;
}
#pragma GCC diagnostic pop

}  // namespace

namespace {

// The words of `serve` that run against a data folder instead of serving, each with the family
// that runs it on the folder opened for it (the options in `value_options` keep their next
// argument, whatever it reads); `then` narrows a row to a word that follows (`tunnel token`), and
// the first row that matches decides.
using HostFamily = int (*)(std::string_view word, OpenedData& data);
// The line of `serve`'s usage a word is shown on, which is also the usage its family answers.
enum class UsageLine : uint8_t { remote, host, webhooks };
struct HostWord {
  std::string_view word;
  std::string_view then;
  HostFamily family;
  UsageLine line;
  std::string_view args;  // the word as the usage shows it, with what follows it
  std::span<const std::string_view> value_options = {};
};
constexpr HostWord kHostWords[] = {
    {"webhooks", {}, run_webhooks_cli, UsageLine::webhooks, "webhooks public on|off [--port N]"},
    {"tunnel", "token", run_tunnel_token_cli, UsageLine::webhooks, "tunnel token (from stdin)"},
    {"pair", {}, serve_host_action, UsageLine::remote, "pair"},
    {"devices", {}, serve_host_action, UsageLine::remote, "devices"},
    {"revoke", {}, serve_host_action, UsageLine::remote, "revoke <id>"},
    {"computer", {}, serve_host_action, UsageLine::remote, "computer <id> on|off"},
    {"hosts", {}, serve_host_action, UsageLine::remote, "hosts [HOST ...|--clear]"},
    {"allow-computer", {}, serve_host_action, UsageLine::remote, "allow-computer on|off"},
    {"tailscale", {}, serve_host_action, UsageLine::remote, "tailscale status|on|off|url"},
    {"tunnel", {}, serve_host_action, UsageLine::remote, "tunnel status|on|off|url"},
    {"agents", {}, run_host_cli, UsageLine::host, "agents", kHostCliValueOptions},
    {"mcp", {}, run_host_cli, UsageLine::host, "mcp list|add|remove|attach|detach", kHostCliValueOptions},
    {"vault", {}, run_host_cli, UsageLine::host, "vault list|set|remove|attach|detach", kHostCliValueOptions},
    {"automation", {}, run_host_cli, UsageLine::host, "automation status|on|off|rotate|agent", kHostCliValueOptions},
};

// "pellakin serve " and the words of one line, "|" between them.
std::string usage_words(UsageLine line) {
  std::string out = "pellakin serve ";
  bool first = true;
  for (const auto& row : kHostWords) {
    if (row.line != line) continue;
    if (!first) out.push_back('|');
    out += row.args;
    first = false;
  }
  return out + " [--data-dir PATH]";
}

// What a family answers a call it cannot read with.
std::string_view family_usage(UsageLine line) {
  switch (line) {
    case UsageLine::remote: return remote_usage();
    case UsageLine::host: return host_usage_text;
    case UsageLine::webhooks: return public_webhook_usage;
  }
  return {};
}

// "--help" or "-h" among the words after the row's (not as an option's value): answered with the
// usage, as the families answer what they cannot read, before any data folder is made.
bool asks_for_help(const HostWord& row, const std::vector<std::string>& args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") return true;
    if (a == "--data-dir") ++i;
    for (auto name : row.value_options)
      if (a == "--" + std::string(name)) ++i;
  }
  return false;
}

const HostWord* host_word(const std::vector<std::string>& args) {
  if (args.empty() || !text::is_valid_utf8(args[0])) return nullptr;
  for (const auto& row : kHostWords) {
    if (args[0] != row.word) continue;
    if (row.then.empty() || (args.size() > 1 && args[1] == row.then)) return &row;
  }
  return nullptr;
}

}  // namespace

const std::string& serve_usage() {
  static const std::string usage =
      "usage: pellakin serve [--port N] [--data-dir PATH] [--bind ADDR] [--dist DIR] [--tailscale] [--tunnel] "
      "[--max-runs N|auto]\n       " +
      usage_words(UsageLine::remote) + "\n       " + usage_words(UsageLine::host) + "\n       " +
      usage_words(UsageLine::webhooks) +
      "\n       pellakin call NAME [ARGS_JSON | -] [--data-dir PATH]|--list   (any engine command, as its owner)";
  return usage;
}

const std::string& remote_usage() {
  static const std::string usage = "usage: " + usage_words(UsageLine::remote);
  return usage;
}

int serve_command(const std::vector<std::string>& args) {
  if (const HostWord* row = host_word(args)) {
    release_early_stop();
    if (asks_for_help(*row, args)) {
      const std::string_view usage = family_usage(row->line);
      std::printf("%.*s\n", static_cast<int>(usage.size()), usage.data());
      return 0;
    }
    auto opened = open_data_for_cli({args.begin() + 1, args.end()}, row->value_options);
    if (auto* status = std::get_if<int>(&opened)) return *status;
    auto& data = std::get<OpenedData>(opened);
    const int status = row->family(row->word, data);
    // 2: the command's usage, answered before anything was written.
    if (status == 2) undo_unused_data_folder(data);
    return status;
  }
  // Ctrl-C from here on stops in order; before the data folder is made, nothing is there to stop.
  watch_early_stop();
  auto options = parse_serve_options(args);
  if (!options) {
    print_error(options.error());
    return 2;
  }
  if (options->help) {
    std::printf("%s\n", serve_usage().c_str());
    return 0;
  }
  raise_open_file_limit();
  auto data_dir = options->data_dir ? std::optional<std::filesystem::path>(*options->data_dir)
                                    : core::default_data_dir();
  if (!data_dir) {
    print_error("error: no data folder: pass --data-dir or set HOME");
    return 1;
  }
  // A relative folder is taken from here: the workspaces made in it are stored by their path,
  // which the next start, from another folder, must find. Its ".." resolved as the kernel
  // resolves them: the sockets in it need a path within the socket address's bound.
  if (std::error_code ec; data_dir->is_relative()) {
    if (auto absolute = std::filesystem::absolute(*data_dir, ec); !ec) data_dir = std::move(absolute);
    if (auto whole = std::filesystem::weakly_canonical(*data_dir, ec); !ec) data_dir = std::move(whole);
  }
  if (early_stop_asked()) {
    print_error("Nothing was started yet.");
    return 0;
  }
  // Created owner-only before anything is written into it.
  if (auto ready = core::prepare_data_folder(*data_dir); !ready) {
    print_error("error: " + ready.error());
    print_error(std::string(core::data_folder_hint));
    return 1;
  }
  auto lock = core::lock_serve_folder(*data_dir);
  if (!lock) {
    print_error("error: " + lock.error());
    // Most often the reader's own engine in another terminal, or the desktop's: it needs no second one.
    if (lock.error().starts_with(core::another_serve_text))
      print_error("It runs already: `pellakin call` and `pellakin serve pair` work with it as it is. To start this "
                  "one, stop that engine first (Ctrl-C in its terminal, or quit Corvessa when it is the desktop's), "
                  "or give this one a folder of its own with --data-dir PATH.");
    return 1;
  }
  if (!is_loopback_address(options->bind)) {
    print_error(fmt::format(
        "warning: binding {} exposes Pellakin beyond this machine; prefer 127.0.0.1 behind Tailscale or a tunnel",
        options->bind));
  }
  return run_serve(*options, *data_dir, std::move(*lock));
}

}  // namespace pellakin::serve
