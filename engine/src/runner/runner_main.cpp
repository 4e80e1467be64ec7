#include "engine/src/runner/runner_main.hpp"

#include <fmt/format.h>

#include <cctype>
#include <cstdio>

#include "engine/src/core/data_folder.hpp"
#include "engine/src/core/runner_mode.hpp"
#include "engine/src/ipc/server.hpp"
#include "engine/src/platform/keychain.hpp"
#include "engine/src/rt/console.hpp"
#include "engine/src/rt/guard_pipe.hpp"
#include "engine/src/rt/local_runtime.hpp"
#include "engine/src/runner/handshake.hpp"
#include "engine/src/runner/protocol_lines.hpp"
#include "engine/src/runner/runner_loop.hpp"
#include "engine/src/runner/stop_watch.hpp"
#include "engine/src/serve/background.hpp"
#include "engine/src/serve/host.hpp"
#include "engine/src/serve/owner_channel.hpp"
#include "engine/src/automation/server_state.hpp"
#include "engine/src/serve/run_cap.hpp"

namespace pellakin::runner {
namespace {

int fail_with(const std::string& error, std::string_view code, std::string_view message, int exit_code) {
  std::fprintf(stderr, "error: %s\n", error.c_str());
  rt::write_stdout_line(fatal_line(code, message));
  return exit_code;
}

// The runner's single-threaded runtime, run by the main thread. Never destroyed: work of the
// blocking pool may still post to it while the process ends.
rt::asio::io_context& runner_runtime() {
  static auto* io = new rt::asio::io_context(1);
  return *io;
}

}  // namespace

int runner_main(const std::vector<std::string>& args) {
  auto parsed = parse_runner_options(args);
  if (auto* error = std::get_if<std::string>(&parsed)) {
    std::fprintf(stderr, "%s\n", error->c_str());
    return 2;
  }
  const auto& options = std::get<RunnerOptions>(parsed);
  if (options.help) {
    std::printf("%s\n", runner_usage().c_str());
    return 0;
  }
  if (auto chosen = platform::set_vault_service_name(options.vault_service); !chosen) {
    std::fprintf(stderr, "error: %s\n", chosen.error().c_str());
    return 2;
  }
  serve::raise_open_file_limit();
  const std::filesystem::path data_dir(options.data_dir);
  if (auto ready = core::prepare_data_folder(data_dir); !ready) {
    // The same words as serve's, as a sentence for the owner.
    std::string sentence = ready.error() + ".";
    sentence[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(sentence[0])));
    return fail_with(ready.error(), "error", sentence, 1);
  }
  auto lock = core::lock_serve_folder(data_dir);
  if (!lock) {
    if (lock.error().starts_with("Another ")) {
      return fail_with(lock.error(), "locked", "Another engine is already using this data folder.", 3);
    }
    return fail_with(lock.error(), "error", "The data folder could not be locked.", 1);
  }

  auto stop = rt::StopSignal::create();
  auto slot = std::make_shared<EngineSlot>();
  auto wake = std::make_shared<core::Notify>();
  stop->on_set([wake] { wake->notify_one(); });
  watch_stop_signals(stop, slot);
  auto lines = InputLines::start(rt::spawn_stdin_reader(), wake);
  RunnerClocks clocks = runner_clocks_from_env();

  auto* io = &runner_runtime();
  auto handshake = rt::run_here(*io, runner_config_handshake(stop, *lines, *wake, clocks.config_wait));
  if (auto* code = std::get_if<int>(&handshake)) return *code;

  rt::start_runner_guard();
  // Before the core opens, which starts the queued runs: a run's walls and the reach its start
  // is stamped with both read it.
  core::register_runner_data_dir(data_dir);
  auto prepared = serve::prepare_serve_core(data_dir, serve::RunCapChoice{}, rt::drop_event_sink);
  if (!prepared.core) {
    return fail_with(prepared.error, "error", "The engine could not open its data.", 1);
  }
  {
    std::lock_guard hold(slot->lock);
    slot->core = prepared.core;
  }
  serve::spawn_serve_tasks(prepared.core);
  // The owner's door to every command, as under serve; the runner goes on without it.
  auto owner = serve::open_owner_channel(
      dispatch::CommandContext{prepared.core, std::make_shared<automation::AutomationServerState>(prepared.core)});
  if (!owner) {
    std::fprintf(stderr, "warning: %s did not open: %s\n", serve::owner_socket_path(data_dir).c_str(),
                 owner.error().c_str());
  }
  RunnerLoopInput input{std::get<RunnerConfig>(std::move(handshake)), prepared.core, lines, wake, stop, clocks,
                        io->get_executor()};
  int code = rt::run_here(*io, runner_loop(std::move(input)));
  if (owner) ipc::close_local_listener(*owner);
  ipc::stop_ipc_server(*prepared.core);
  lock->reset();
  return code;
}

}  // namespace pellakin::runner
