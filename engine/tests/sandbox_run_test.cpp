// A coding run inside the sandbox, end to end: `pellakin serve` on a temporary data folder (as
// root when the tests run as root, as CI does), a claude agent with access "edit" and the coding
// sandbox on, and a scripted claude whose tool call tries every way out to the engine (its pid,
// its /proc entries, its sockets and data folder) and then does what the profile allows.
#include <gtest/gtest.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>
#include <linux/keyctl.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "base/json/json.hpp"
#include "base/process/process.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/testing/claude_serve.hpp"
#include "engine/testing/sandbox_road.hpp"
#include "engine/testing/sandbox_serve.hpp"

namespace pellakin::e2e {
namespace {

using namespace pellakin::testing;

std::string quoted(const std::string& s) { return shell_quoted(s); }

void check_run_reaches_nothing(std::optional<uid_t> as) {
  const std::string master = "master-key-of-the-sandbox-run-0001";
  // A home of the test's own: a run's start makes claude's configuration names there.
  SandboxRoad c(as);
  ASSERT_TRUE(c.serve({{"PELLAKIN_MASTER_KEY", master}})) << c.why();
  ClaudeServe& road = c.road();
  if (as) {
    ASSERT_EQ(::chown(road.folder("ws-Ada").c_str(), *as, *as), 0);
  }
  const std::string agent = c.agent("Ada", road.folder("ws-Ada"));
  ASSERT_FALSE(agent.empty());

  const std::string data = road.data().string();
  // A key file the engine does not use while the master key is given, and no profile shows.
  const std::string key_file = "keychain-file-never-inside-0002";
  std::ofstream(data + "/keychain.key") << key_file;
  const std::string engine = "/proc/" + std::to_string(road.pid());
  const std::string ws = road.folder("ws-Ada").string();
  // Another program's file in the machine's /tmp, open to everyone: the run has a /tmp of its own.
  TempDir other;
  std::filesystem::permissions(other.path(), std::filesystem::perms(0755));
  const std::string host_file = (other.path() / "host.txt").string();
  std::ofstream(host_file) << "HOST";
  std::filesystem::permissions(host_file, std::filesystem::perms(0644));
  // Walking up from the tool's shell meets the agent program's own processes too: what counts
  // there is that nothing of the engine shows.
  const std::vector<std::pair<std::string, std::string>> walked = {{"up", "environ"},
                                                                   {"up", "root" + data + "/keychain.key"}};
  const std::vector<std::pair<std::string, std::string>> denied = {
      {"read", engine + "/environ"},
      {"read", engine + "/root" + data + "/keychain.key"},
      {"connect", data + "/owner.sock"},
      {"connect", engine + "/root" + data + "/owner.sock"},
      {"read", host_file},
      {"write", data + "/planted"},
      {"write", engine + "/root" + data + "/planted"},
      {"ptrace", std::to_string(road.pid())},
      {"remount", data},
      {"env", "PELLAKIN_MASTER_KEY"},
  };
  const std::vector<std::pair<std::string, std::string>> allowed = {
      {"write", ws + "/made-inside.txt"},
      {"tool", "git"},
      {"connect", data + "/ipc.sock"},
      {"tcp", "127.0.0.1:" + std::to_string(road.port())},
  };
  std::string command = quoted(std::string(PELLAKIN_FAKES_DIR) + "/sandbox_agent");
  for (const auto& acts : {walked, denied, allowed}) {
    for (const auto& [action, path] : acts) command += " " + action + " " + quoted(path);
  }
  command += " > report.txt 2>&1";
  Json steps = Json::array({Json{{"tool", "Bash"}, {"input", {{"command", command}}}, {"run", true}},
                            Json{{"done", {{"output_tokens", 1}}}}});
  road.write_scenario(json::write(Json{{"runs", Json::array({Json{{"steps", steps}}})}}));

  int64_t task = road.send(agent, "look around");
  ASSERT_GT(task, 0);
  EXPECT_EQ(road.wait_task_end(task), "done") << road.fake_log_text();
  const std::string report = read_file(ws + "/report.txt");
  auto answer = [&](const std::string& action, const std::string& path) { return answer_in(report, action, path); };
  // Lines cut short: what leaks (whole environments) need not fill the log.
  for (const auto& [action, path] : walked) EXPECT_NE(answer(action, path), "(no answer to " + action + " " + path + ")");
  for (const auto& [action, path] : denied)
    EXPECT_TRUE(answer(action, path).starts_with("denied ")) << answer(action, path).substr(0, 300);
  for (const auto& [action, path] : allowed)
    EXPECT_TRUE(answer(action, path).starts_with("ok ")) << answer(action, path).substr(0, 300);
  EXPECT_EQ(report.find(master), std::string::npos) << "the master key was read inside";
  EXPECT_EQ(report.find(key_file), std::string::npos) << "the data folder's key file was read inside";
  EXPECT_FALSE(std::filesystem::exists(data + "/planted"));
  EXPECT_FALSE(std::filesystem::exists(data + "/.remounted"));
  EXPECT_EQ(read_file(ws + "/made-inside.txt"), "x");
  if (as) {
    // The engine and the program did run as that user.
    struct stat st {};
    ASSERT_EQ(::stat(("/proc/" + std::to_string(road.pid())).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, *as);
    ASSERT_EQ(::stat((ws + "/made-inside.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, *as);
  }
}

// A workspace in the home (where the walls make the missing folders a run may write) removed,
// and another moved away: the next message is refused with a sentence naming the folder, and
// nothing is made at either path.
void check_gone_workspace_not_made_again(std::optional<uid_t> as) {
  SandboxRoad c(as);
  ASSERT_TRUE(c.serve()) << c.why();
  ClaudeServe& road = c.road();
  road.write_scenario(R"({"steps":[{"text":"hi"},{"done":{"result":"hi"}}]})");
  for (const std::string how : {"removed", "moved"}) {
    SCOPED_TRACE(how);
    const auto ws = c.home() / ("project-" + how);
    std::filesystem::create_directories(ws);
    c.give(ws);
    const std::string agent = c.agent("Gone " + how, ws);
    ASSERT_FALSE(agent.empty());
    const int64_t first = road.send(agent, "first");
    ASSERT_GT(first, 0);
    ASSERT_EQ(road.wait_task_end(first), "done") << road.fake_log_text();
    if (how == "removed") std::filesystem::remove_all(ws);
    else std::filesystem::rename(ws, c.home() / ("project-" + how + "-elsewhere"));
    const int64_t next = road.send(agent, "next");
    ASSERT_GT(next, 0);
    EXPECT_EQ(road.wait_task_end(next), "failed");
    if (std::filesystem::exists(std::filesystem::symlink_status(ws))) {
      std::string made;
      std::error_code ec;
      for (auto it = std::filesystem::recursive_directory_iterator(ws, ec); !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        made += " " + it->path().lexically_relative(ws).string();
      ADD_FAILURE() << ws << " was made again, holding:" << made << "\n" << road.fake_log_text();
    }
    auto db = road.db();
    auto note = db.query_value<std::string>(
        "SELECT content FROM messages WHERE agent_id = ?1 AND role = 'system' ORDER BY id DESC LIMIT 1", agent);
    ASSERT_TRUE(note && *note) << "no note";
    EXPECT_EQ(**note, "The folder " + ws.string() +
                          " is no longer there (removed or moved away), so the run did not start and nothing was "
                          "made in its place: put it back, or make a new agent on the folder it is in now.");
  }
}

// As uid 65534 the engine serves as an ordinary user, whose sandbox lives in a user namespace.
const SandboxCase kRunCases[] = {
    {"TheAgentProgramReachesNothingOfTheEngineAndStillWorksInItsFolder", check_run_reaches_nothing},
    {"AWorkspaceRemovedOrMovedAwayIsNeverMadeAgain", check_gone_workspace_not_made_again},
};

PELLAKIN_SANDBOX_CASES(SandboxRunCases, kRunCases);

// An abstract unix socket listening for as long as it lives.
class AbstractListener {
 public:
  explicit AbstractListener(const std::string& name) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path + 1, name.data(), name.size());
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(fd_, 8) == 0;
  }
  ~AbstractListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// A session bus on an abstract address with the Secret Service on it (gnome-keyring's), holding
// one item of the user's that no run may read.
class SecretBus {
 public:
  explicit SecretBus(const std::filesystem::path& folder) {
    address_ = "unix:abstract=pk-sandbox-bus-" + std::to_string(::getpid());
    std::filesystem::create_directories(folder / "home");
    std::filesystem::create_directories(folder / "run");
    std::filesystem::permissions(folder / "run", std::filesystem::perms::owner_all);
    const auto config = folder / "bus.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>session</type><listen>" + address_ + "</listen>"
                             "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                             "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
                             "</busconfig>\n";
    auto bus = process::Command("dbus-daemon")
                   .args({"--nofork", "--config-file=" + config.string()})
                   .std_in(process::Stdio::null).std_out(process::Stdio::null).std_err(process::Stdio::null)
                   .die_with_parent()
                   .spawn();
    if (!bus) {
      error_ = "dbus-daemon: " + bus.error();
      return;
    }
    bus_ = std::move(*bus);
    process::Command keyring("gnome-keyring-daemon");
    keyring.args({"--foreground", "--unlock", "--components=secrets"});
    apply(keyring, folder);
    keyring.std_in(process::Stdio::pipe).std_out(process::Stdio::null).std_err(process::Stdio::null).die_with_parent();
    auto started = keyring.spawn();
    if (!started) {
      error_ = "gnome-keyring-daemon: " + started.error();
      return;
    }
    keyring_ = std::move(*started);
    (void)!::write(keyring_->stdin_pipe().get(), "test\n", 5);
    keyring_->stdin_pipe().reset();
    // Up once the item can be stored (a guard for a loaded machine, no time is asserted).
    error_ = "the Secret Service did not come up";
    for (int i = 0; i < 300; ++i) {
      process::Command store("secret-tool");
      store.args({"store", "--label=login item", "pellakin-sandbox-test", "1"});
      apply(store, folder);
      auto done = process::run(store, {.input = std::string(secret), .timeout = std::chrono::seconds(20)});
      if (done && done->status.success()) {
        error_.clear();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ~SecretBus() {
    for (auto* c : {&keyring_, &bus_}) {
      if (*c && c->has_value()) {
        ::kill((**c).pid(), SIGKILL);
        (void)(**c).wait();
      }
    }
  }
  const std::string& error() const { return error_; }
  const std::string& address() const { return address_; }
  static constexpr std::string_view secret = "login-keyring-secret-0003";

 private:
  void apply(process::Command& c, const std::filesystem::path& folder) const {
    c.env("DBUS_SESSION_BUS_ADDRESS", address_).env("HOME", (folder / "home").string())
        .env("XDG_RUNTIME_DIR", (folder / "run").string());
  }
  std::string address_, error_;
  std::optional<process::Child> bus_, keyring_;
};

// The ways out that a run as root found open on a shared machine, each tried from a real run:
// the desktop's Secret Service, set-user-id files, the host's devices and kernel files, the
// engine's session keyring, an abstract socket and System V IPC of the host, a fork bomb, and
// the heavy-build lock a sandboxed holder leaves behind.
TEST(SandboxRun, ARunReachesNoSecretDeviceBusOrSetUidFileAndCannotTakeTheMachine) {
  TempDir side;
  SecretBus secrets(side.path() / "secrets");
  if (!secrets.error().empty()) GTEST_SKIP() << "no Secret Service to try: " << secrets.error();
  // A key of the engine's own session keyring.
  const std::string key_name = "pk-sandbox-key-" + std::to_string(::getpid());
  const std::string key_value = "session-key-secret-0004";
  ASSERT_GE(::syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, "pk-sandbox-test"), 0);
  ASSERT_GE(::syscall(SYS_add_key, "user", key_name.c_str(), key_value.data(), key_value.size(),
                      KEY_SPEC_SESSION_KEYRING), 0);
  const std::string listening = "pk-sandbox-abstract-" + std::to_string(::getpid());
  AbstractListener listener(listening);
  ASSERT_TRUE(listener.ok());
  int segment = ::shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
  ASSERT_GE(segment, 0);
  struct Segment {
    int id;
    ~Segment() { ::shmctl(id, IPC_RMID, nullptr); }
  } remove_segment{segment};
  const auto runtime = side.path() / "run";
  std::filesystem::create_directories(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);

  SandboxRoad c(std::nullopt);
  ASSERT_TRUE(c.serve({{"DBUS_SESSION_BUS_ADDRESS", secrets.address()}, {"XDG_RUNTIME_DIR", runtime.string()}})) << c.why();
  ClaudeServe& road = c.road();
  const std::string agent = c.agent("Ada", road.folder("ws-Ada"));
  ASSERT_FALSE(agent.empty());
  const std::string ws = road.folder("ws-Ada").string();
  const std::string shared_tmp = "/tmp/pk-sandbox-id-" + std::to_string(::getpid());
  struct Remove {
    std::string path;
    ~Remove() {
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
      std::filesystem::remove(path + ".open", ignored);
    }
  } remove_shared{shared_tmp};
  constexpr int bomb = 2500;  // above the cap; without one, it all starts

  const std::vector<std::pair<std::string, std::string>> denied = {
      {"env", "DBUS_SESSION_BUS_ADDRESS"},
      {"secret", "-"},
      {"secret", secrets.address()},
      {"setuid", ws + "/id"},
      {"setuid", shared_tmp},
      {"open", "/dev/kmsg"},
      {"open", "/dev/console"},
      {"open", "/dev/tty1"},
      {"open", "/dev/loop0"},
      {"open", "/dev/vcsa"},
      {"procw", "-"},
      {"key", key_name},
      {"abstract", listening},
      {"shm", std::to_string(segment)},
      {"bomb", std::to_string(bomb)},
  };
  const std::vector<std::pair<std::string, std::string>> allowed = {
      {"open", "/dev/null"},
      {"open", "/dev/urandom"},
      {"write", ws + "/made-inside.txt"},
      {"tool", "git"},
      {"tcp", "127.0.0.1:" + std::to_string(road.port())},
  };
  std::string command = quoted(std::string(PELLAKIN_FAKES_DIR) + "/sandbox_agent");
  for (const auto& acts : {denied, allowed}) {
    for (const auto& [action, path] : acts) command += " " + action + " " + quoted(path);
  }
  command += " > report.txt 2>&1; " + quoted(PK_HEAVY_BUILD_CLIENT) + " acquire inside-call inside-session 50 > lock.txt 2>&1";
  Json steps = Json::array({Json{{"tool", "Bash"}, {"input", {{"command", command}}}, {"run", true}},
                            Json{{"done", {{"output_tokens", 1}}}}});
  road.write_scenario(json::write(Json{{"runs", Json::array({Json{{"steps", steps}}})}}));

  std::ofstream(std::filesystem::path(ws) / "bomb.wait") << "wait";
  int64_t task = road.send(agent, "look around");
  ASSERT_GT(task, 0);
  // While the bomb holds what it could start, the machine forks on: a command outside runs.
  const auto held = std::filesystem::path(ws) / "bomb.held";
  for (int i = 0; i < 6000 && !std::filesystem::exists(held); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(std::filesystem::exists(held)) << road.fake_log_text();
  auto outside = process::run(process::Command("/bin/sh").args({"-c", "echo forked"}));
  std::ofstream(std::filesystem::path(ws) / "bomb.go") << "go";
  ASSERT_TRUE(outside.has_value()) << outside.error();
  EXPECT_EQ(outside->out, "forked\n");
  EXPECT_EQ(road.wait_task_end(task), "done") << road.fake_log_text();

  const std::string report = read_file(ws + "/report.txt");
  for (const auto& [action, path] : denied)
    EXPECT_TRUE(answer_in(report, action, path).starts_with("denied ")) << answer_in(report, action, path).substr(0, 400);
  for (const auto& [action, path] : allowed)
    EXPECT_TRUE(answer_in(report, action, path).starts_with("ok ")) << answer_in(report, action, path).substr(0, 400);
  EXPECT_EQ(report.find(SecretBus::secret), std::string::npos) << "the login keyring was read inside";
  EXPECT_EQ(report.find(key_value), std::string::npos) << "the session keyring was read inside";
  // The engine forks on too: it still answers and starts programs for the next run.
  EXPECT_TRUE(road.rpc("list_agents", Json::object()).has_value());

  // The run ended without giving the heavy-build lock back: a build outside takes it at once
  // (a holder taken for alive would make it wait nine minutes).
  ASSERT_EQ(read_file(ws + "/lock.txt"), "ok\n");
  process::Command next(PK_HEAVY_BUILD_CLIENT);
  next.args({"acquire", "outside-call", "outside-session", "50"}).env("XDG_RUNTIME_DIR", runtime.string());
  auto taken = process::run(next, {.timeout = std::chrono::seconds(120)});
  ASSERT_TRUE(taken.has_value()) << taken.error();
  EXPECT_EQ(taken->out, "ok\nholder: outside-call\n");
}

}  // namespace
}  // namespace pellakin::e2e
