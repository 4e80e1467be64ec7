// Serves the remote web server on 127.0.0.1 over an engine state of the given data folder, with
// one freshly paired device and ten agents. Prints "<port> <token>" and serves until standard
// input closes. Each input line "statements" prints how many SQL statements have run so far;
// "ceiling N" opens a bare server (bare_http.hpp) that commits one audit row before each reply of
// N bytes, as every call commits its row before its reply, and prints its port: the most one
// connection can reach against any server following the remote Parts.
#include <pthread.h>
#include <sqlite3.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "engine/src/core/core.hpp"
#include "engine/src/core/event_hub.hpp"
#include "engine/src/db/background_checkpoints.hpp"
#include "engine/src/db/commit_watch.hpp"
#include "engine/src/db/open.hpp"
#include "engine/src/remote/audit.hpp"
#include "engine/src/remote/devices.hpp"
#include "engine/src/remote/server.hpp"
#include "base/rt/runtime.hpp"
#include "bare_http.hpp"
#include "bench/fresh_core.hpp"

using namespace pellakin;

namespace {

// The ceiling's listener: its port, or -1. Its thread serves until the process ends.
int open_ceiling(std::shared_ptr<core::Core> core, std::string device_id, size_t reply_length) {
  int port = -1;
  int listener = bare_http::listen_on_loopback(port);
  if (listener < 0) return -1;
  std::thread([=] {
    // Named, so that run.sh leaves its CPU time out of the engine's.
    pthread_setname_np(pthread_self(), "ceiling");
    std::string reply = bare_http::build_reply(reply_length);
    bare_http::accept_each(listener, reply, [&] {
      core->with_writer([&](sqlite::Database& db) {
        // As the server commits a lone call's row: the audit log is in no kept read.
        db::CommitWatch::Quiet quiet(db::commit_watch_of(db));
        (void)remote::write_remote_audit(db, device_id, "get_settings", "ok");
      });
    });
  }).detach();
  return port;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: remote_bench_server DATA_DIR\n");
    return 2;
  }
  auto core = bench::open_fresh_core(std::filesystem::path(argv[1]));
  if (!core) return 1;
  // Ten agents for list_agents.
  for (int i = 0; i < 10; ++i) {
    auto added = core->db.execute(
        "INSERT INTO agents (id, name, provider, workspace, full_access, status, created_at) "
        "VALUES (?1, ?2, 'claude', ?3, 0, 'idle', ?4)",
        "bench-agent-" + std::to_string(i), "Agent " + std::to_string(i), core->data_dir.string(), int64_t{i});
    if (!added) {
      std::fprintf(stderr, "error: %s\n", added.error().message.c_str());
      return 1;
    }
  }
  static std::atomic<int64_t> statements{0};
  // Every connection counts: the writer and the read-only ones the brief reads use.
  auto count_statements = [](sqlite::Database& db) {
    sqlite3_trace_v2(
        db.raw(), SQLITE_TRACE_STMT,
        [](unsigned, void*, void*, void*) {
          statements.fetch_add(1, std::memory_order_relaxed);
          return 0;
        },
        nullptr);
  };
  count_statements(core->db);
  core->readers.on_open = count_statements;
  auto hub = core::new_event_hub();
  core->event_sink = [hub](std::string_view name, const Json& payload) { hub->publish(name, payload); };

  auto code = remote::start_pairing(core->db);
  auto paired = code ? remote::remote_pair(core->db, code->code, "bench") : Result<remote::PairOutcome>(fail("no code"));
  if (!paired || !std::holds_alternative<remote::Paired>(*paired)) {
    std::fprintf(stderr, "error: pairing failed\n");
    return 1;
  }
  // As serve does: the log is checkpointed off the commits.
  auto checkpoints = db::start_background_checkpoints(core->db);
  if (!checkpoints) {
    std::fprintf(stderr, "error: %s\n", checkpoints.error().c_str());
    return 1;
  }
  auto address = boost::asio::ip::make_address("127.0.0.1");
  auto server = remote::make_remote_server(core, hub, address, std::nullopt);
  boost::asio::ip::tcp::acceptor acceptor(rt::executor(), boost::asio::ip::tcp::endpoint(address, 0));
  std::cout << acceptor.local_endpoint().port() << " " << std::get<remote::Paired>(*paired).token << std::endl;
  rt::spawn(remote::remote_accept_loop(std::move(acceptor), server));
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "statements") std::cout << statements.load() << std::endl;
    size_t length = 0;
    if (line.starts_with("ceiling ") && std::from_chars(line.data() + 8, line.data() + line.size(), length).ec == std::errc{})
      std::cout << open_ceiling(core, std::get<remote::Paired>(*paired).device_id, length) << std::endl;
  }
  server->shutdown->fire();
  core->with_db([&](sqlite::Database& db) { db::stop_background_checkpoints(db, *checkpoints); });
  return 0;
}
