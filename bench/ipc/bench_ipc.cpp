// Round trips of one small request (list_agents) over a real ipc.sock: latency percentiles on
// one connection and with 8 bridges at once (on kept connections, then with a connection per
// request as the bridge process makes), then throughput with many connections at once.
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fs/fd.hpp"
#include "base/testing/temp_dir.hpp"
#include "bench/timing.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/db/open.hpp"
#include "base/core/clock.hpp"
#include "engine/src/ipc/backend.hpp"
#include "engine/src/ipc/server.hpp"
#include "bench/fresh_core.hpp"

using namespace pellakin;
using Clock = std::chrono::steady_clock;

namespace {

UniqueFd connect_to(const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return UniqueFd();
  return fd;
}

// One request written, one reply line read; false on any failure.
bool round_trip(int fd, const std::string& request, std::string& buf) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
  buf.clear();
  char chunk[4096];
  while (buf.empty() || buf.back() != '\n') {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  return true;
}

// The round trips' times in microseconds of `bridges` clients asking at once, `per_bridge`
// requests each; none when one failed.
std::optional<std::vector<double>> bridges_at_once(const std::string& path, const std::string& request, int bridges,
                                                   int per_bridge, bool connection_per_request) {
  std::vector<std::vector<double>> each(bridges);
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int b = 0; b < bridges; ++b)
    threads.emplace_back([&, b] {
      UniqueFd kept = connection_per_request ? UniqueFd() : connect_to(path);
      std::string buf;
      each[b].reserve(per_bridge);
      for (int i = 0; i < per_bridge; ++i) {
        auto t = Clock::now();
        UniqueFd own = connection_per_request ? connect_to(path) : UniqueFd();
        const int fd = connection_per_request ? own.get() : kept.get();
        if (fd < 0 || !round_trip(fd, request, buf)) {
          ++failed;
          return;
        }
        own.reset();
        each[b].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
      }
    });
  for (auto& t : threads) t.join();
  std::vector<double> us;
  for (auto& v : each) us.insert(us.end(), v.begin(), v.end());
  if (failed || us.empty()) {
    fmt::print(stderr, "{} bridges failed\n", failed.load());
    return std::nullopt;
  }
  return us;
}

}  // namespace

int main() {
  pellakin::testing::TempDir dir;
  auto core = bench::open_fresh_core(dir.path());
  if (!core) return 1;
  for (int i = 0; i < 10; ++i) {
    auto r = core->db.execute(
        "INSERT INTO agents (id, name, provider, workspace, full_access, status, created_at, collab) "
        "VALUES (?1, ?2, 'claude', '/tmp', 0, 'idle', ?3, 1)",
        fmt::format("a{}", i), fmt::format("Agent {}", i), int64_t{i});
    if (!r) return 1;
  }
  if (auto r = ipc::start_ipc_server(core); !r) {
    fmt::print(stderr, "cannot start the server: {}\n", r.error());
    return 1;
  }
  std::string path = ipc::ipc_socket_path(*core).string();
  // As a bridge asks: with the token its run was given.
  core->ipc.bridge_tokens.with([](auto& tokens) { tokens["bench-bridge"] = core::BridgeIdentity{.agent_id = "a0", .collab = true}; });
  const std::string request = "{\"op\":\"list_agents\",\"agent\":\"a0\",\"bridge_token\":\"bench-bridge\"}\n";
  const std::string backend_request = "{\"op\":\"list_agents\",\"agent\":\"a0\"}\n";

  // The answer alone, without the socket: what the engine's own work costs.
  {
    std::vector<double> us;
    for (int i = 0; i < 10'000; ++i) {
      auto t = Clock::now();
      auto reply = ipc::ipc_tool_backend(*core, backend_request, now_unix_ms());
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
      if (reply.size() < 10) return 1;
    }
    fmt::print("in process, 10000 list_agents answers: p50 {:.1f} us, p99 {:.1f} us\n", bench::percentile(us, 0.50),
               bench::percentile(us, 0.99));
  }

  // Latency on one connection.
  constexpr int requests = 10'000;
  {
    auto fd = connect_to(path);
    std::string buf;
    for (int i = 0; i < 200; ++i) round_trip(fd.get(), request, buf);  // warm-up
    if (!buf.starts_with("{\"result\":[")) {
      fmt::print(stderr, "the request was not answered with the list: {}", buf);
      return 1;
    }
    std::vector<double> us;
    us.reserve(requests);
    for (int i = 0; i < requests; ++i) {
      auto t = Clock::now();
      if (!round_trip(fd.get(), request, buf)) {
        fmt::print(stderr, "round trip {} failed\n", i);
        return 1;
      }
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
    }
    fmt::print("one connection, {} list_agents round trips ({} bytes of reply): p50 {:.1f} us, p99 {:.1f} us\n",
               requests, buf.size(), bench::percentile(us, 0.50), bench::percentile(us, 0.99));
  }

  // Latency with 8 bridges at once: each on a kept connection of its own, then as a bridge
  // process asks, with a connection of its own for every request.
  constexpr int bridges = 8;
  auto kept = bridges_at_once(path, request, bridges, 5'000, /*connection_per_request=*/false);
  if (!kept) return 1;
  fmt::print("{} bridges at once, {} round trips each: p50 {:.1f} us, p99 {:.1f} us\n", bridges, 5'000,
             bench::percentile(*kept, 0.50), bench::percentile(*kept, 0.99));
  auto fresh = bridges_at_once(path, request, bridges, 2'000, /*connection_per_request=*/true);
  if (!fresh) return 1;
  fmt::print("{} bridges at once, a connection per request, {} each: p50 {:.1f} us, p99 {:.1f} us\n", bridges, 2'000,
             bench::percentile(*fresh, 0.50), bench::percentile(*fresh, 0.99));

  // Throughput with 32 connections at once.
  constexpr int connections = 32;
  constexpr int per_connection = 2'000;
  std::atomic<int> failures{0};
  auto start = Clock::now();
  std::vector<std::thread> clients;
  for (int c = 0; c < connections; ++c)
    clients.emplace_back([&] {
      auto fd = connect_to(path);
      std::string buf;
      for (int i = 0; i < per_connection; ++i)
        if (!round_trip(fd.get(), request, buf)) {
          ++failures;
          return;
        }
    });
  for (auto& t : clients) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  fmt::print("{} connections x {} requests: {:.0f} requests/s ({} failed)\n", connections, per_connection,
             connections * per_connection / seconds, failures.load());
  return failures ? 1 : 0;
}
