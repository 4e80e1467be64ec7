// Serves the remote web server on 127.0.0.1 over an engine state of the given data folder, with
// one freshly paired device and ten agents. Prints "<port> <token>" and serves until standard
// input closes; each input line "statements" prints how many SQL statements have run so far,
// and "audit N" commits N audit rows one by one, as a lone call's row is committed, and prints
// the wall and CPU microseconds a row took: what every call pays before its reply.
#include <sqlite3.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "engine/src/core/core.hpp"
#include "engine/src/core/event_hub.hpp"
#include "engine/src/db/background_checkpoints.hpp"
#include "engine/src/db/open.hpp"
#include "engine/src/remote/audit.hpp"
#include "engine/src/remote/devices.hpp"
#include "engine/src/remote/server.hpp"
#include "base/rt/runtime.hpp"

using namespace pellakin;

namespace {

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Each row in a commit of its own, under the writer's lock, as the server commits a call's row
// when no other call's is on its way.
void time_audit_rows(core::Core& core, const std::string& device_id, int rows) {
  auto started = std::chrono::steady_clock::now();
  double cpu = thread_cpu_seconds();
  for (int i = 0; i < rows; ++i) {
    core.with_writer([&](sqlite::Database& db) { (void)remote::write_remote_audit(db, device_id, "get_settings", "ok"); });
  }
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("%.1f %.1f\n", wall * 1e6 / rows, (thread_cpu_seconds() - cpu) * 1e6 / rows);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: remote_bench_server DATA_DIR\n");
    return 2;
  }
  auto core = std::make_shared<core::Core>();
  core->data_dir = argv[1];
  auto db = db::open_database(core->data_dir / std::string(db::DATABASE_FILE));
  if (!db) {
    std::fprintf(stderr, "error: %s\n", db.error().message.c_str());
    return 1;
  }
  core->db = std::move(*db);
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
    int rows = 0;
    if (line.starts_with("audit ") && std::from_chars(line.data() + 6, line.data() + line.size(), rows).ec == std::errc{} && rows > 0)
      time_audit_rows(*core, std::get<remote::Paired>(*paired).device_id, rows);
  }
  server->shutdown->fire();
  core->with_db([&](sqlite::Database& db) { db::stop_background_checkpoints(db, *checkpoints); });
  return 0;
}
