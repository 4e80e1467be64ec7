// `pellakin serve`: command line, start-up banner, the listener, the stop.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <mutex>
#include <set>
#include <thread>

#include "base/fs/fd.hpp"
#include "base/json/json.hpp"
#include "base/sqlite/sqlite.hpp"
#include "base/testing/eventually.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/testing/http_client.hpp"
#include "engine/testing/claude_serve.hpp"
#include "engine/testing/engine_process.hpp"
#include "engine/testing/serve_process.hpp"
#include "engine/testing/service_fake.hpp"

namespace pellakin::e2e {

using namespace pellakin::testing;

TEST(Serve, StartsAnswersAndStopsOnOneSignal) {
  testing::TempDir dir;
  auto data = dir / "fresh" / "data";
  ServeProcess serve({"--port", "0", "--data-dir", data.string()}, {{"CORVESSA_URL", std::nullopt},
                                                                    {"CORVESSA_RUNNER_TOKEN", std::nullopt}});
  auto banner = serve.wait_for_banner();
  ASSERT_TRUE(banner) << serve.err();
  EXPECT_TRUE(banner->starts_with("Pellakin serve 0.1.0: remote http://127.0.0.1:")) << *banner;
  EXPECT_NE(banner->find(" (no web app); data " + data.string() + "; keychain "), std::string::npos) << *banner;
  EXPECT_TRUE(banner->ends_with("; max runs no cap")) << *banner;
  ASSERT_GT(serve.port(), 0);

  std::string answer = http_exchange(serve.port(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 ")) << answer;

  struct stat st{};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((data / "pellakin.sqlite3").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A pairing beside it adds nothing to the code.
  auto pair = run_engine({"serve", "pair", "--data-dir", data.string()});
  EXPECT_EQ(pair.code, 0);
  EXPECT_EQ(pair.err, "");

  // A second engine on the same folder is refused while the first holds it, saying what to do.
  auto second = run_engine({"serve", "--port", "0", "--data-dir", data.string()});
  EXPECT_EQ(second.code, 1);
  EXPECT_EQ(second.err, "error: Another pellakin serve is already using " + data.string() +
                            "\nIt runs already: `pellakin call` and `pellakin serve pair` work with it as it is. To "
                            "start this one, stop that engine first (Ctrl-C in its terminal, or quit Corvessa when it "
                            "is the desktop's), or give this one a folder of its own with --data-dir PATH.\n");

  EXPECT_EQ(serve.stop(SIGINT), 0);
  EXPECT_NE(serve.err().find("stopping\u2026\n"), std::string::npos) << serve.err();
  EXPECT_EQ(serve.err().find("connector"), std::string::npos);

  auto db = sqlite::Database::open(data / "pellakin.sqlite3");
  ASSERT_TRUE(db);
  auto listen = db->query_value<std::string>("SELECT value FROM settings WHERE key = 'remote.listen'");
  ASSERT_TRUE(listen && *listen);
  EXPECT_EQ(**listen, "127.0.0.1:" + std::to_string(serve.port()));

  // The next start, on a port of its own, names that one.
  ServeProcess again({"--port", "0", "--data-dir", data.string()}, {{"CORVESSA_URL", std::nullopt},
                                                                   {"CORVESSA_RUNNER_TOKEN", std::nullopt}});
  ASSERT_TRUE(again.wait_for_banner()) << again.err();
  EXPECT_EQ(again.stop(SIGINT), 0);
  listen = db->query_value<std::string>("SELECT value FROM settings WHERE key = 'remote.listen'");
  ASSERT_TRUE(listen && *listen);
  EXPECT_EQ(**listen, "127.0.0.1:" + std::to_string(again.port()));

  // A code asked for while no engine runs gives the last start's address, as the pairing text
  // does; that start's port was picked for it alone, so the note says which address to enter.
  auto later = run_engine({"serve", "pair", "--data-dir", data.string()});
  EXPECT_EQ(later.code, 0) << later.err;
  EXPECT_NE(later.out.find("\nServer address: http://127.0.0.1:" + std::to_string(again.port()) + "\n"),
            std::string::npos)
      << later.out;
  EXPECT_EQ(later.err, "No engine runs on " + data.string() + ": start `pellakin serve --data-dir " + data.string() +
                           "`, then enter the code within its 10 minutes. The server address above is where the last "
                           "start listened: enter the one this start prints after \"remote\" (http://127.0.0.1:47821 "
                           "unless --port or --bind says otherwise).\n");
}

// A data folder named relative to where the engine starts is taken as the folder it names from
// there: an agent made without a workspace gets its folder by a whole path, which a start from
// another folder still finds.
TEST(Serve, ARelativeDataFolderGivesAgentsWholeWorkspacePaths) {
  testing::TempDir dir;
  const auto data = dir / "data";
  const auto relative = std::filesystem::relative(data, std::filesystem::current_path());
  ASSERT_TRUE(relative.is_relative()) << relative;
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
  } cases[] = {
      {"--data-dir", {"--port", "0", "--data-dir", relative.string()}, {}},
      {"PELLAKIN_DATA_DIR", {"--port", "0"}, {{"PELLAKIN_DATA_DIR", relative.string()}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.env["CORVESSA_URL"] = std::nullopt;
    c.env["CORVESSA_RUNNER_TOKEN"] = std::nullopt;
    ServeProcess serve(c.args, c.env);
    auto banner = serve.wait_for_banner();
    ASSERT_TRUE(banner) << serve.err();
    const auto named = banner->find("; data "), named_end = banner->find("; keychain ");
    ASSERT_TRUE(named != std::string::npos && named_end != std::string::npos) << *banner;
    const std::filesystem::path shown = banner->substr(named + 7, named_end - named - 7);
    EXPECT_TRUE(shown.is_absolute() && std::filesystem::equivalent(shown, data)) << *banner;
    // Named without "..": from a deep folder such a path left the sockets past their length bound.
    EXPECT_EQ(shown, shown.lexically_normal()) << *banner;
    auto made = run_engine({"call", "create_agent", R"({"name":"Rel","provider":"claude"})", "--data-dir", data.string()});
    auto agent = json::parse(made.out);
    ASSERT_TRUE(agent && agent->contains("id")) << made.out << made.err;
    const std::filesystem::path workspace = (*agent)["workspace"].get<std::string>();
    EXPECT_TRUE(workspace.is_absolute()) << workspace;
    std::error_code ec;
    EXPECT_TRUE(std::filesystem::equivalent(workspace, data / "workspaces" / (*agent)["id"].get<std::string>(), ec))
        << workspace;
    EXPECT_EQ(serve.stop(SIGINT), 0);
  }
}

TEST(Serve, CommandLineRefusalsCreateNothing) {
  testing::TempDir dir;
  auto data = (dir / "never").string();
  struct Case {
    std::vector<std::string> args;
    std::string err_start;
  } cases[] = {
      {{"--port", "65536"}, "--port must be 0 to 65535\n"},
      {{"--tunnel=1"}, "Unknown option: --tunnel\nusage: pellakin serve"},
      {{"--bind", "0.0.0.0", "--tailscale"}, "--tailscale needs a loopback --bind (the default, 127.0.0.1)\n"},
      {{"--data-dir"}, "--data-dir needs a value\n"},
  };
  for (auto& c : cases) {
    std::vector<std::string> args = {"serve", "--data-dir", data};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run_engine(args);
    EXPECT_EQ(r.code, 2) << c.args[0];
    EXPECT_TRUE(r.err.starts_with(c.err_start)) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(std::filesystem::exists(data));
}

TEST(Serve, BadRunCapFromTheEnvironmentIsAUsageError) {
  testing::TempDir dir;
  auto r = run_engine({"serve", "--port", "0", "--data-dir", (dir / "d").string()}, {{"PELLAKIN_MAX_RUNS", "lots"}});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "error: PELLAKIN_MAX_RUNS must be a number (0 = no cap) or auto\n");
}

TEST(Serve, PortInUseEndsWithTheListenerError) {
  testing::TempDir dir;
  ServeProcess first({"--port", "0", "--data-dir", (dir / "a").string()});
  ASSERT_TRUE(first.wait_for_banner()) << first.err();
  auto r = run_engine({"serve", "--port", std::to_string(first.port()), "--data-dir", (dir / "b").string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: remote did not start: could not listen on 127.0.0.1:" + std::to_string(first.port()) +
                       ": the port is already in use\nAnother program listens there (an engine on another data "
                       "folder?): stop it, or start with --port N (--port 0 picks a free one).\n");
  EXPECT_EQ(first.stop(SIGTERM), 0);

  // An address this machine does not have, and a port only root may take: each says what to do.
  auto elsewhere = run_engine({"serve", "--port", "0", "--bind", "192.0.2.1", "--data-dir", (dir / "c").string()});
  EXPECT_EQ(elsewhere.code, 1);
  EXPECT_NE(elsewhere.err.find("could not listen on 192.0.2.1:0: no network interface of this machine has that "
                               "address\nName one it has with --bind ADDR (`ip -brief address` lists them), or leave "
                               "--bind out for 127.0.0.1.\n"),
            std::string::npos)
      << elsewhere.err;
  // An IPv6 address is named in brackets, its port apart from it.
  if (std::ifstream inet6("/proc/net/if_inet6"); inet6 && inet6.peek() != EOF) {
    auto v6 = run_engine({"serve", "--port", "0", "--bind", "2001:db8::1", "--data-dir", (dir / "c").string()});
    EXPECT_EQ(v6.code, 1);
    EXPECT_NE(v6.err.find("could not listen on [2001:db8::1]:0: no network interface of this machine has that "
                          "address\n"),
              std::string::npos)
        << v6.err;
  }
  // Where this user may take low ports (a container's setting), there is nothing to refuse.
  std::ifstream unprivileged("/proc/sys/net/ipv4/ip_unprivileged_port_start");
  int first_free = 0;
  const bool low_refused = unprivileged >> first_free && first_free > 1;
  if (low_refused && ::geteuid() != 0) {
    auto low = run_engine({"serve", "--port", "1", "--data-dir", (dir / "d").string()});
    EXPECT_EQ(low.code, 1);
    EXPECT_EQ(low.err, "error: remote did not start: could not listen on 127.0.0.1:1: this user may not listen on that "
                       "port\nPorts below 1024 are for root only: start with --port N of 1024 or more (--port 0 picks "
                       "a free one).\n");
  }
  // Root without the right to low ports (a container that dropped it) is not told they are root's.
  if (low_refused && ::geteuid() == 0) {
    process::Command capless("setpriv");
    capless.args({"--bounding-set", "-net_bind_service", engine_bin(), "serve", "--port", "1", "--data-dir",
                  (dir / "c").string()});
    apply_env(capless, {{"HOME", dir.path().string()}});
    auto low = process::run(capless, {.timeout = std::chrono::seconds(30)});
    ASSERT_TRUE(low) << low.error();
    EXPECT_EQ(low->status.code, 1) << low->err;
    EXPECT_EQ(low->err, "error: remote did not start: could not listen on 127.0.0.1:1: Permission denied\n");
  }
}

// The two start-up lines about what did not start or where the connector syncs; the server runs.
TEST(Serve, StartUpNamesTheConnectorsServiceAndPublicWebhooksThatCouldNotListen) {
  testing::TempDir dir;
  ServeProcess holder({"--port", "0", "--data-dir", (dir / "a").string()});
  ASSERT_TRUE(holder.wait_for_banner()) << holder.err();
  auto data = dir / "b";
  {
    std::filesystem::create_directories(data);
    auto made = run_engine({"serve", "pair", "--data-dir", data.string()});
    ASSERT_EQ(made.code, 0) << made.err;
    auto db = sqlite::Database::open(data / "pellakin.sqlite3");
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('publicWebhookEnabled', 'true'), "
                         "('publicWebhookPort', '" + std::to_string(holder.port()) + "')"));
  }
  ServeProcess serve({"--port", "0", "--data-dir", data.string()},
                     {{"CORVESSA_URL", "http://127.0.0.1:9/"}, {"CORVESSA_RUNNER_TOKEN", "runner-token"}});
  ASSERT_TRUE(serve.wait_for_banner()) << serve.err();
  const std::string err = serve.err();
  EXPECT_NE(err.find("connector: syncing with 127.0.0.1:9\n"), std::string::npos) << err;
  EXPECT_NE(err.find("Public webhooks not started: The public webhook port " + std::to_string(holder.port()) +
                     " is not free ("),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("runner-token"), std::string::npos);
  EXPECT_EQ(serve.stop(SIGTERM), 0);
  EXPECT_EQ(holder.stop(SIGTERM), 0);
}

// The orderly stop is held in the connector's leaving sync, which the scripted service answers
// only after a minute: the second signal is what ends the process, with 130 (the orderly stop
// would end with 0 after the sync's own time limit).
TEST(Serve, SecondSignalEndsAtOnceWith130) {
  testing::TempDir dir;
  ServiceFake service;
  ASSERT_TRUE(service.started());
  service.scenario(R"({"runtime/sync":[{"body":{"ok":true,"data":{"poll_after_ms":600000}}},{"delay_ms":60000}]})");
  ServeProcess serve({"--port", "0", "--data-dir", (dir / "d").string()},
                     {{"HOME", dir.path().string()}, {"PELLAKIN_KEYCHAIN", "file"},
                      {"CORVESSA_URL", service.url()}, {"CORVESSA_RUNNER_TOKEN", "tok-serve-stop"}});
  ASSERT_TRUE(serve.wait_for_banner()) << serve.err();
  auto syncs = [&] {
    std::size_t n = 0;
    for (const auto& r : service.requests()) n += r["path"] == "/api/v1/runtime/sync";
    return n;
  };
  ASSERT_TRUE(eventually([&] { return syncs() == 1; }, std::chrono::seconds(60))) << serve.err();
  serve.signal(SIGINT);
  ASSERT_TRUE(eventually([&] { return syncs() == 2; }, std::chrono::seconds(60))) << serve.err();
  EXPECT_EQ(serve.stop(SIGINT), 130) << serve.err();
}

// Ctrl-C before the banner, while the start waits for the lock a new database is made under
// (held here): one signal stops the start in order (exit 0, no banner) and leaves a folder the
// next start opens; a second one ends it at once.
TEST(Serve, SignalBeforeTheBannerStopsTheStartInOrder) {
  for (int signals : {1, 2}) {
    SCOPED_TRACE(signals);
    testing::TempDir dir;
    const auto data = dir / "data";
    std::filesystem::create_directories(data);
    UniqueFd creation(::open(data.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(creation);
    ASSERT_EQ(::flock(creation.get(), LOCK_EX), 0);
    const std::map<std::string, std::optional<std::string>> env = {
        {"HOME", dir.path().string()}, {"PELLAKIN_KEYCHAIN", "file"},
        {"CORVESSA_URL", std::nullopt}, {"CORVESSA_RUNNER_TOKEN", std::nullopt}};
    ServeProcess serve({"--port", "0", "--data-dir", data.string()}, env);
    // The folder's lock file is made once the start has taken the signals over.
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(data / "serve.lock"); }, std::chrono::seconds(60)));
    serve.signal(SIGINT);
    ASSERT_TRUE(serve.wait_for_err("stopping\u2026\n")) << serve.err();
    if (signals == 2) {
      EXPECT_EQ(serve.stop(SIGINT), 130) << serve.err();
      continue;
    }
    creation.reset();
    EXPECT_EQ(serve.wait_for_exit(), 0) << serve.err();
    EXPECT_EQ(serve.out(), "");
    EXPECT_EQ(serve.err(), "stopping\u2026\nNothing was started yet.\n");
    EXPECT_FALSE(std::filesystem::exists(data / "owner.sock"));

    ServeProcess again({"--port", "0", "--data-dir", data.string()}, env);
    ASSERT_TRUE(again.wait_for_banner()) << again.err();
    EXPECT_EQ(again.stop(SIGINT), 0) << again.err();
  }
}

// Ctrl-C in the first moments, before the start has taken the signals over: here one already
// pending when the engine begins (kept blocked across exec, as the engine keeps it across its own
// restart). It is answered, not the default death: nothing is made and the start says so.
TEST(Serve, SignalAtTheVeryStartSaysNothingWasStarted) {
  testing::TempDir dir;
  const auto data = dir / "data";
  process::Command command("python3");
  command.args({"-c",
                "import os, signal, sys\n"
                "signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})\n"
                "os.kill(os.getpid(), signal.SIGINT)\n"
                "os.execv(sys.argv[1], sys.argv[1:])\n",
                engine_bin(), "serve", "--port", "0", "--data-dir", data.string()});
  apply_env(command, {{"HOME", dir.path().string()}, {"PELLAKIN_KEYCHAIN", "file"}});
  command.std_in(process::Stdio::null);
  process::RunOptions options;
  options.timeout = std::chrono::seconds(60);
  auto r = process::run(std::move(command), options);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->status.code, 0) << r->err;
  EXPECT_EQ(r->err, "stopping\u2026\nNothing was started yet.\n");
  EXPECT_EQ(r->out, "");
  EXPECT_FALSE(std::filesystem::exists(data));
}

// Whether the process holds or takes SIGINT: its start has reached its first step.
bool takes_interrupts(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  uint64_t held = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("SigBlk:") || line.starts_with("SigCgt:")) held |= std::stoull(line.substr(7), nullptr, 16);
  }
  return held & (uint64_t{1} << (SIGINT - 1));
}

// Ctrl-C at every moment of the first milliseconds once the start's first step holds it (the
// loader's moments before it are the README's): each one ends the start with its words, and
// without a banner it says that nothing was started.
TEST(Serve, ACtrlCInTheFirstMillisecondsIsAnsweredInWords) {
  testing::TempDir dir;
  for (int ms = 0; ms <= 12; ++ms) {
    SCOPED_TRACE(ms);
    const auto data = dir / ("data-" + std::to_string(ms));
    ServeProcess serve({"--port", "0", "--data-dir", data.string()},
                       {{"HOME", dir.path().string()}, {"PELLAKIN_KEYCHAIN", "file"},
                        {"CORVESSA_URL", std::nullopt}, {"CORVESSA_RUNNER_TOKEN", std::nullopt}});
    const auto proc = "/proc/" + std::to_string(serve.pid());
    while (!takes_interrupts(serve.pid()) && std::filesystem::exists(proc)) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    serve.signal(SIGINT);
    EXPECT_EQ(serve.wait_for_exit(), 0) << serve.err();
    if (serve.out().empty()) EXPECT_EQ(serve.err(), "stopping\u2026\nNothing was started yet.\n");
    else EXPECT_EQ(serve.err(), "stopping\u2026\n") << serve.out();
  }
}

// A crash of the process while devices call: every change the server acknowledged is in the
// database afterwards, with its audit row, and the file is sound; so is the audit row of every
// brief read that was answered (those read on connections of their own).
TEST(Serve, KillDuringCallsLosesNoAcknowledgedChange) {
  ClaudeServe serve(R"({"steps": []})");
  ASSERT_TRUE(serve.ready()) << serve.why();
  auto workspace = serve.folder("ws").string();
  std::mutex lock;
  std::set<std::string> acknowledged;
  std::atomic<bool> killed{false};
  std::vector<std::thread> devices;
  for (int d = 0; d < 4; ++d) {
    devices.emplace_back([&, d] {
      for (int i = 0; !killed; ++i) {
        auto agent = serve.rpc("create_agent", Json{{"name", "d" + std::to_string(d) + "-" + std::to_string(i)},
                                                    {"provider", "claude"},
                                                    {"workspace", workspace},
                                                    {"access", "edit"}});
        if (agent && agent->contains("id")) {
          std::lock_guard guard(lock);
          acknowledged.insert((*agent)["id"].get<std::string>());
        }
      }
    });
  }
  std::atomic<int64_t> lists_answered{0};
  for (int d = 0; d < 2; ++d) {
    devices.emplace_back([&] {
      while (!killed) {
        auto agents = serve.rpc("list_agents", Json::object());
        if (agents && agents->is_array()) ++lists_answered;
      }
    });
  }
  // The kill lands while calls are in flight (a guard on the count, not a time).
  for (int i = 0; i < 6000; ++i) {
    {
      std::lock_guard guard(lock);
      if (acknowledged.size() >= 40 && lists_answered >= 10) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(serve.stop(SIGKILL), 128 + SIGKILL);
  killed = true;
  for (auto& t : devices) t.join();
  ASSERT_GE(acknowledged.size(), 40u);

  auto db = serve.db();
  auto integrity = db.query_value<std::string>("PRAGMA integrity_check");
  ASSERT_TRUE(integrity && *integrity);
  EXPECT_EQ(**integrity, "ok");
  std::set<std::string> stored;
  auto rows = db.query("SELECT id FROM agents");
  ASSERT_TRUE(rows);
  while (rows->step().value_or(false)) stored.insert(rows->text(0));
  for (const auto& id : acknowledged) EXPECT_TRUE(stored.contains(id)) << "acknowledged agent " << id << " is lost";
  auto audited = db.query_value<int64_t>("SELECT count(*) FROM remote_audit WHERE cmd = 'create_agent' AND outcome = 'ok'");
  ASSERT_TRUE(audited && *audited);
  EXPECT_GE(**audited, static_cast<int64_t>(acknowledged.size()));
  auto lists = db.query_value<int64_t>("SELECT count(*) FROM remote_audit WHERE cmd = 'list_agents' AND outcome = 'ok'");
  ASSERT_TRUE(lists && *lists);
  EXPECT_GE(lists_answered.load(), 10);
  EXPECT_GE(**lists, lists_answered.load());
}

}  // namespace pellakin::e2e
