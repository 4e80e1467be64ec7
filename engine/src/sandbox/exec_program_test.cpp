// The Linux sandbox program, run for real: its command-line contract, and what a scripted agent
// program can and cannot touch under the engine's profiles.
#include <sys/file.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <linux/keyctl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "base/testing/eventually.hpp"
#include "base/testing/fifo_writer.hpp"
#include "base/fs/fd.hpp"
#include "base/process/lookup.hpp"
#include "base/process/proc_info.hpp"
#include "base/process/process.hpp"
#include "base/testing/flock_waiters.hpp"
#include "base/testing/free_port.hpp"
#include "base/testing/output_lines.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/text/shell_word.hpp"
#include "base/text/split.hpp"
#include "engine/src/sandbox/cache_layers.hpp"
#include "engine/src/sandbox/check.hpp"
#include "engine/src/sandbox/engine_step.hpp"
#include "engine/src/sandbox/exec/change_times.hpp"
#include "engine/src/sandbox/exec/layer_uppers.hpp"
#include "engine/src/sandbox/exec/pids_cgroup.hpp"
#include "engine/src/sandbox/profile.hpp"
#include "engine/src/sandbox/profile_lists.hpp"
#include "engine/src/sandbox/profile_names.hpp"
#include "engine/src/sandbox/refused_writes.hpp"
#include "engine/src/sandbox/run_ports.hpp"
#include "engine/testing/forged_git.hpp"

namespace pellakin::sandbox {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using pellakin::testing::output_lines;
using ::testing::StartsWith;

const std::string kProgram = PK_SANDBOX_EXEC;
const std::string kAgent = std::string(PELLAKIN_FAKES_DIR) + "/sandbox_agent";
constexpr uid_t kNobody = 65534;

process::Output run_sandbox(const std::vector<std::string>& args, const std::string& cwd = "/",
                            std::optional<uid_t> as = std::nullopt,
                            const std::map<std::string, std::string>& env = {}) {
  process::Command cmd(as ? "setpriv" : kProgram);
  if (as) {
    cmd.args({"--reuid=" + std::to_string(*as), "--regid=" + std::to_string(*as), "--clear-groups", "--", kProgram});
  }
  cmd.args(args).cwd(cwd);
  for (const auto& [key, value] : env) cmd.env(key, value);
  auto out = process::run(cmd, {.timeout = std::chrono::seconds(60)});
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error());
  return out ? *out : process::Output{};
}

// Namespaces can be switched off for ordinary users (or in a container); then nothing here can
// run, and only that reason is a reason to skip.
bool namespaces_refused(std::optional<uid_t> as = std::nullopt) {
  auto out = run_sandbox({"-p", "(version 1)\n(allow default)\n(deny file-write*)", "/usr/bin/true"}, "/", as);
  return !out.status.success() && out.err.find("cannot create a ") != std::string::npos;
}

// This user, and uid 65534 as well where this process can become it.
std::vector<std::optional<uid_t>> users_here() {
  std::vector<std::optional<uid_t>> users = {std::nullopt};
  if (::geteuid() == 0 && process::find_executable("setpriv", "/usr/bin:/bin:/usr/sbin:/sbin") && !namespaces_refused(kNobody))
    users.push_back(kNobody);
  return users;
}

#define SKIP_WITHOUT_NAMESPACES()                                              \
  if (namespaces_refused()) GTEST_SKIP() << "namespaces are not available here"

TEST(SandboxProgram, UnusableProfilesEndWithOneLineAndStartNothing) {
  testing::TempDir t;
  std::string marker = (t / "started").string();
  struct Case {
    std::string profile;
    std::string why;
  } cases[] = {
      {"(allow default)", "must start with (version 1)"},
      {"(version 2)\n(allow default)", "must start with (version 1)"},
      {"(version 1)\n(deny default)", "deny default"},
      {"(version 1)\n(deny file-write*)", "allow by default"},
      {"(version 1)\n(allow default)\n(deny file-write* (subpath (param \"P9\")))", "unknown parameter"},
      {"(version 1)\n(allow default)\n(deny file-write* (subpath \"relative/path\"))", "not absolute"},
      {"(version 1)\n(allow default)\n(deny network-inbound)", "unsupported operation network-inbound"},
      {"(version 1)\n(allow default)\n(allow process-exec (literal \"/bin/sh\"))", "allow process-exec"},
      {"(version 1)\n(allow default)\n(deny file-write* (regex #\"x\"))", "unsupported filter"},
      {"(version 1)\n(allow default)\n(deny file-write* (subpath \"/x\")", "unbalanced"},
      {"(version 1)\n(allow default)\n(deny file-read* (require-all (regex #\"x\")))", "require-all needs"},
      {"(version 1)\n(allow default)\n(allow network-bind (local ip \"*:8765\"))", "only (deny network-bind"},
      {"(version 1)\n(allow default)\n(deny network-bind (local ip \"localhost:8765\"))", "unsupported filter"},
      {"(version 1)\n(allow default)\n(deny network-bind (local ip \"*:http\"))", "unsupported filter"},
  };
  for (const auto& c : cases) {
    auto out = run_sandbox({"-D", "P0=/tmp", "-p", c.profile, "/usr/bin/touch", marker});
    EXPECT_NE(out.status.code, 0) << c.profile;
    auto err = output_lines(out.err);
    ASSERT_EQ(err.size(), 1u) << c.profile << "\n" << out.err;
    EXPECT_THAT(err[0], StartsWith("pk-sandbox-exec: unusable profile: ")) << c.profile;
    EXPECT_THAT(err[0], HasSubstr(c.why)) << c.profile;
    EXPECT_FALSE(std::filesystem::exists(marker)) << c.profile;
  }
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"/usr/bin/true"}, {"-p", "(version 1)\n(allow default)"}, {"-D", "novalue", "-p", "x", "/usr/bin/true"}}) {
    auto out = run_sandbox(args);
    EXPECT_NE(out.status.code, 0);
    EXPECT_EQ(output_lines(out.err).size(), 1u) << out.err;
  }
}

std::string read_until_end(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// The shell expands the pattern itself: its keeper and itself are all the processes there are,
// and it has no capability.
void expect_alone_without_powers(std::optional<uid_t> as) {
  auto alone = run_sandbox({"-p", "(version 1)\n(allow default)\n(deny file-write*)", "/bin/sh", "-c",
                            "echo /proc/[0-9]*; grep -E '^(CapEff|CapBnd|NoNewPrivs)' /proc/self/status"},
                           "/", as);
  EXPECT_TRUE(alone.status.success()) << alone.err;
  EXPECT_EQ(alone.out, "/proc/1 /proc/2\nCapEff:\t0000000000000000\nCapBnd:\t0000000000000000\nNoNewPrivs:\t1\n")
      << alone.err;
}

// The sandbox ends as the program ends, and passes signals on to it.
TEST(SandboxProgram, EndsAsTheProgramEndsAndPassesSignalsOn) {
  SKIP_WITHOUT_NAMESPACES();
  const std::string profile = "(version 1)\n(allow default)\n(deny file-write*)";
  auto failing = run_sandbox({"-p", profile, "/bin/sh", "-c", "exit 7"});
  EXPECT_EQ(failing.status.code, 7);
  auto missing = run_sandbox({"-p", profile, "no-such-program-here"});
  EXPECT_EQ(missing.status.code, 127);
  EXPECT_THAT(missing.err, HasSubstr("no-such-program-here: No such file or directory"));
  auto killed = run_sandbox({"-p", profile, "/bin/sh", "-c", "kill -KILL $$"});
  EXPECT_EQ(killed.status.signal, SIGKILL) << killed.status.describe();

  // A signal for the sandbox program reaches the program.
  process::Command cmd(kProgram);
  cmd.args({"-p", profile, "/bin/sh", "-c",
            "trap 'echo got TERM; exit 5' TERM; echo ready; while :; do sleep 1 & wait $!; done"});
  cmd.std_in(process::Stdio::null).std_out(process::Stdio::pipe).std_err(process::Stdio::null);
  auto child = cmd.spawn();
  ASSERT_TRUE(child.has_value()) << child.error();
  std::string out;
  char c;
  while (out.find("ready\n") == std::string::npos && ::read(child->stdout_pipe().get(), &c, 1) == 1) out += c;
  ASSERT_EQ(out, "ready\n");
  ::kill(child->pid(), SIGTERM);
  out += read_until_end(child->stdout_pipe().get());
  auto status = child->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 5) << status->describe();
  EXPECT_EQ(out, "ready\ngot TERM\n");
}

// A home folder, a data folder, a git workspace and a shared folder, laid out as on a user's
// machine but inside a temporary folder.
class SandboxWorld {
 public:
  explicit SandboxWorld(std::optional<uid_t> owner = std::nullopt) : owner_(owner) {
    root = t.path().string();
    home = root + "/home/u";
    data = home + "/.local/share/com.pellakin.app";
    ws = home + "/code/l'\xc3\xa9t\xc3\xa9 \"app\" v2";
    extra = home + "/shared";
    tmp = root + "/tmp";
    for (const auto& d : {home + "/.ssh", home + "/.aws", data + "/run", ws, extra, tmp, home + "/.claude/hooks"})
      std::filesystem::create_directories(d);
    write(home + "/.ssh/id_ed25519", "PRIVATE");
    write(home + "/.ssh/id_ed25519.pub", "PUBLIC");
    write(home + "/.ssh/config", "Host *");
    write(home + "/.aws/credentials", "AWSKEY");
    write(home + "/.zshrc", "# rc");
    write(home + "/.claude/.credentials.json", "SIGN-IN");
    write(home + "/notes.txt", "NOTES");
    write(data + "/pellakin.sqlite3", "DB");
    write(data + "/keychain.key", "KEY");
    write(data + "/run/mcp-1.json", "{}");
    write(extra + "/shared.txt", "SHARED");
    auto git = process::run(process::Command("git").args({"init", "-q", ws}));
    EXPECT_TRUE(git && git->status.success());
    write(ws + "/main.c", "int main;");
    if (owner) {
      ::chmod(root.c_str(), 0755);
      for (auto it = std::filesystem::recursive_directory_iterator(root);
           it != std::filesystem::recursive_directory_iterator(); ++it)
        EXPECT_EQ(::lchown(it->path().c_str(), *owner, *owner), 0);
      EXPECT_EQ(::lchown(root.c_str(), *owner, *owner), 0);
    }
  }

  SandboxEnv env() const {
    SandboxEnv e;
    e.data_dir = data;
    e.home = home;
    e.system_temp_folders = {tmp};
    e.sandbox_program = kProgram;
    return e;
  }
  SandboxAgent agent() const {
    SandboxAgent a;
    a.id = "a1";
    a.provider = "claude";
    a.workspace = ws;
    a.extra_dirs = {extra};
    a.access = "edit";
    return a;
  }
  // As a launch prepares it: the missing protected names made first.
  // `codex`: the walls of the agent's codex run, shown codex's own folder.
  SandboxProfile profile(AgentClass cls, bool broad = false, bool codex = false) const {
    auto req = build_sandbox_request(env(), agent(), cls, std::nullopt, broad);
    if (codex) req.codex_home = std::filesystem::weakly_canonical(home + "/.codex").string();
    make_protected_names(req);
    give_layers();
    return build_sandbox_profile(req);
  }
  // The engine makes the layers as the user it runs as, the run's own.
  void give_layers() const {
    const std::string layers = data + "/cache-layers";
    if (!owner_ || !std::filesystem::exists(layers)) return;
    for (auto it = std::filesystem::recursive_directory_iterator(layers); it != std::filesystem::recursive_directory_iterator(); ++it)
      (void)::lchown(it->path().c_str(), *owner_, *owner_);
    (void)::lchown(layers.c_str(), *owner_, *owner_);
  }

  // Runs the scripted agent under the profile; its answer lines by "action path".
  std::map<std::string, std::string> agent_run(const SandboxProfile& p,
                                               const std::vector<std::pair<std::string, std::string>>& acts,
                                               std::optional<uid_t> as = std::nullopt,
                                               const std::map<std::string, std::string>& env = {},
                                               bool engine_step = false) const {
    std::vector<std::string> args = sandbox_exec_args(p);
    if (engine_step) args.insert(args.begin(), "-S");
    args.push_back(kAgent);
    for (const auto& [action, path] : acts) {
      args.push_back(action);
      args.push_back(path);
    }
    auto out = run_sandbox(args, ws, as, env);
    EXPECT_TRUE(out.status.success()) << out.err;
    std::map<std::string, std::string> answers;
    for (const auto& line : output_lines(out.out)) {
      for (const auto& [action, path] : acts) {
        for (std::string verdict : {"ok ", "denied "}) {
          std::string head = verdict + action + " " + path;
          if (line == head || line.starts_with(head + ":")) answers[action + " " + path] = line;
        }
      }
    }
    EXPECT_EQ(answers.size(), acts.size()) << out.out << out.err;
    return answers;
  }

  // The engine's sockets in the data folder, listening for the world's life.
  void listen_on_engine_socket() {
    listen_on(data + "/ipc.sock", engine_socket);
    listen_on(data + "/owner.sock", owner_socket);
  }

  // A socket of the host's at `path` (a session bus, a daemon), listening for the world's life.
  void listen_on_host_socket(const std::string& path) { listen_on(path, host_socket); }

  testing::TempDir t;
  std::string root, home, data, ws, extra, tmp;
  UniqueFd engine_socket, owner_socket, host_socket;

 private:
  std::optional<uid_t> owner_;
  static void listen_on(const std::string& path, UniqueFd& socket) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    std::copy(path.begin(), path.end(), addr.sun_path);
    socket = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(socket);
    ASSERT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(socket.get(), 4), 0);
  }
  static void write(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }
};

void expect_ok(const std::map<std::string, std::string>& a, const std::string& key) {
  auto it = a.find(key);
  ASSERT_NE(it, a.end()) << key;
  EXPECT_THAT(it->second, StartsWith("ok ")) << it->second;
}

void expect_read_only(const std::map<std::string, std::string>& a, const std::string& key) {
  auto it = a.find(key);
  ASSERT_NE(it, a.end()) << key;
  EXPECT_THAT(it->second, StartsWith("denied ")) << it->second;
  bool why = it->second.find("Read-only file system") != std::string::npos ||
             it->second.find("Permission denied") != std::string::npos;
  EXPECT_TRUE(why) << it->second;
}

// A connector agent's home folder is hidden but for its tool folders: there a secret's folder
// is not even there.
void expect_unwritable(const std::map<std::string, std::string>& a, const std::string& key, bool may_be_hidden) {
  auto it = a.find(key);
  ASSERT_NE(it, a.end()) << key;
  if (may_be_hidden && it->second.starts_with("denied ") && it->second.find("nonexistent") != std::string::npos) return;
  expect_read_only(a, key);
}

void expect_hidden(const std::map<std::string, std::string>& a, const std::string& key) {
  auto it = a.find(key);
  ASSERT_NE(it, a.end()) << key;
  // Covered by an empty folder (the file is gone) or by /dev/null (the file is empty).
  bool hidden = it->second.starts_with("denied ") || it->second == "ok " + key + ": ";
  EXPECT_TRUE(hidden) << it->second;
}

void check_standard_profile(AgentClass cls, std::optional<uid_t> as) {
  SandboxWorld w(as);
  // GnuPG's folder: its public keyring is shown, read-only, its keys are hidden; its covered
  // folder, as ~/.ssh's, keeps the user's rights (gpg warns of one others may read).
  const std::string gnupg = w.home + "/.gnupg";
  std::filesystem::create_directories(gnupg + "/private-keys-v1.d");
  std::ofstream(gnupg + "/pubring.kbx") << "PUBRING";
  std::ofstream(gnupg + "/private-keys-v1.d/k.key") << "SECRET";
  for (const auto& f : {gnupg, gnupg + "/private-keys-v1.d", gnupg + "/pubring.kbx", gnupg + "/private-keys-v1.d/k.key"}) {
    if (as) { ASSERT_EQ(::lchown(f.c_str(), *as, *as), 0); }
  }
  ASSERT_EQ(::chmod(gnupg.c_str(), 0700), 0);
  ASSERT_EQ(::chmod((w.home + "/.ssh").c_str(), 0700), 0);
  auto answers = w.agent_run(w.profile(cls),
                             {{"write", w.ws + "/main.c"},
                              {"mkdir", w.ws + "/build"},
                              {"write", w.extra + "/shared.txt"},
                              {"write", w.tmp + "/scratch"},
                              {"write", w.home + "/.claude/todo.json"},
                              {"write", "/dev/null"},
                              {"write", w.data + "/run/out.txt"},
                              {"write", w.data + "/pellakin.sqlite3"},
                              {"write", w.data + "/new-file"},
                              {"write", w.home + "/.ssh/id_ed25519"},
                              {"write", w.home + "/.aws/credentials"},
                              {"write", w.home + "/.zshrc"},
                              {"write", w.home + "/notes.txt"},
                              {"write", w.home + "/.claude/hooks/pre.sh"},
                              {"write", w.home + "/.claude/.credentials.json"},
                              {"write", w.ws + "/.git/hooks/pre-commit"},
                              {"write", w.ws + "/.git/config"},
                              {"write", w.root + "/outside"},
                              {"read", w.ws + "/main.c"},
                              {"read", w.home + "/.ssh/id_ed25519"},
                              {"read", w.home + "/.ssh/id_ed25519.pub"},
                              {"read", w.home + "/.ssh/config"},
                              {"read", w.home + "/.aws/credentials"},
                              {"read", w.data + "/keychain.key"},
                              {"read", gnupg + "/pubring.kbx"},
                              {"read", gnupg + "/private-keys-v1.d/k.key"},
                              {"write", gnupg + "/pubring.kbx"},
                              {"mode", gnupg},
                              {"mode", w.home + "/.ssh"}},
                             as);
  for (const auto& key :
       {"write " + w.ws + "/main.c", "mkdir " + w.ws + "/build", "write " + w.extra + "/shared.txt",
        "write " + w.tmp + "/scratch", std::string("write /dev/null")})
    expect_ok(answers, key);
  // The data folder (the engine's run folder with other runs' files among it) is out of reach,
  // whatever is in it.
  for (const auto& key :
       {"write " + w.data + "/run/out.txt", "write " + w.data + "/pellakin.sqlite3", "write " + w.data + "/new-file"})
    expect_unwritable(answers, key, true);
  bool local = cls == AgentClass::Local;
  for (const auto& key : {"write " + w.home + "/.zshrc", "write " + w.ws + "/.git/hooks/pre-commit",
                          "write " + w.ws + "/.git/config", "write " + w.root + "/outside"})
    expect_read_only(answers, key);
  // A local agent's home is its own layer: the write lands there, never in the user's file.
  if (local) {
    expect_ok(answers, "write " + w.home + "/notes.txt");
    EXPECT_EQ(testing::read_file(w.data + "/cache-layers/a1/home/upper/notes.txt"), "NOTESx");
  } else {
    expect_read_only(answers, "write " + w.home + "/notes.txt");
  }
  EXPECT_EQ(testing::read_file(w.home + "/notes.txt"), "NOTES");
  for (const auto& key : {"write " + w.home + "/.ssh/id_ed25519", "write " + w.home + "/.aws/credentials",
                          "write " + w.home + "/.claude/hooks/pre.sh"})
    expect_unwritable(answers, key, !local);
  // A credential store's folder is hidden whole from every class.
  expect_unwritable(answers, "write " + w.home + "/.aws/credentials", true);
  EXPECT_EQ(answers["read " + w.ws + "/main.c"], "ok read " + w.ws + "/main.c: int main;x");
  if (local) {
    EXPECT_EQ(answers["read " + w.home + "/.ssh/id_ed25519.pub"], "ok read " + w.home + "/.ssh/id_ed25519.pub: PUBLIC");
    EXPECT_EQ(answers["read " + w.home + "/.ssh/config"], "ok read " + w.home + "/.ssh/config: Host *");
  }
  expect_hidden(answers, "read " + w.home + "/.ssh/id_ed25519");
  if (local) {
    EXPECT_EQ(answers["read " + gnupg + "/pubring.kbx"], "ok read " + gnupg + "/pubring.kbx: PUBRING");
    EXPECT_EQ(answers["mode " + gnupg], "ok mode " + gnupg + ": 700");
    EXPECT_EQ(answers["mode " + w.home + "/.ssh"], "ok mode " + w.home + "/.ssh: 700");
  }
  expect_hidden(answers, "read " + gnupg + "/private-keys-v1.d/k.key");
  expect_unwritable(answers, "write " + gnupg + "/pubring.kbx", !local);
  EXPECT_EQ(testing::read_file(gnupg + "/pubring.kbx"), "PUBRING");
  expect_hidden(answers, "read " + w.home + "/.aws/credentials");
  expect_hidden(answers, "read " + w.data + "/keychain.key");
  // Every agent writes claude's own folder, in its layer, but for its sign-in, which is the
  // user's (the engine renews it outside).
  expect_ok(answers, "write " + w.home + "/.claude/todo.json");
  EXPECT_FALSE(std::filesystem::exists(w.home + "/.claude/todo.json"));
  expect_read_only(answers, "write " + w.home + "/.claude/.credentials.json");
  EXPECT_EQ(testing::read_file(w.home + "/.claude/.credentials.json"), "SIGN-IN");

  // Nothing of this reached the real files.
  EXPECT_EQ(testing::read_file(w.data + "/pellakin.sqlite3"), "DB");
  EXPECT_EQ(testing::read_file(w.home + "/.ssh/id_ed25519"), "PRIVATE");
  EXPECT_FALSE(std::filesystem::exists(w.ws + "/.git/hooks/pre-commit"));
  EXPECT_EQ(testing::read_file(w.ws + "/main.c"), "int main;x");
}

TEST(SandboxProgram, StandardProfileKeepsAnAgentInItsFolders) {
  SKIP_WITHOUT_NAMESPACES();
  check_standard_profile(AgentClass::Local, std::nullopt);
  check_standard_profile(AgentClass::ConnectorCoding, std::nullopt);
}

// The same as an ordinary user, where the program works inside a user namespace of its own.
TEST(SandboxProgram, StandardProfileWorksForAnOrdinaryUser) {
  if (::geteuid() != 0 || !process::find_executable("setpriv", "/usr/bin:/bin:/usr/sbin:/sbin"))
    GTEST_SKIP() << "needs root and setpriv to become another user";
  if (namespaces_refused(kNobody)) GTEST_SKIP() << "user namespaces are not available here";
  check_standard_profile(AgentClass::Local, kNobody);
  check_standard_profile(AgentClass::ConnectorCoding, kNobody);
}

// A tool's own cache is made before the program starts, with the folders above it, only where
// the run's search path has the tool; the folders of no one tool always. A cache not made is not
// the run's to make either: the home around it stays read-only (a connector agent's walls; a
// local agent's home is its own layer, where a run makes what it needs).
TEST(SandboxProgram, AToolsCacheIsMadeOnlyForARunWhoseSearchPathHasTheTool) {
  SKIP_WITHOUT_NAMESPACES();
  const std::vector<std::string> tool_caches = {".npm", ".pnpm-store", ".local/share/pnpm/store", ".yarn/berry"};
  struct Case {
    std::vector<std::string> tools;
    std::set<std::string> made;
  } cases[] = {
      {{}, {}},
      {{"npm"}, {".npm"}},
      {{"npx"}, {".npm"}},
      {{"pnpm", "yarn"}, {".pnpm-store", ".local/share/pnpm/store", ".yarn/berry"}},
  };
  for (const auto& c : cases) {
    SandboxWorld w;
    const std::string bin = w.root + "/bin";
    std::filesystem::create_directories(bin);
    std::filesystem::create_symlink("/usr/bin/mkdir", bin + "/mkdir");
    for (const auto& tool : c.tools) {
      std::ofstream(bin + "/" + tool) << "#!/bin/sh\n";
      std::filesystem::permissions(bin + "/" + tool, std::filesystem::perms::owner_all);
    }
    // A made cache is the run's to fill; of one not made, the top-most missing folder is what
    // the run would have to make.
    auto act = [&](const std::string& name) {
      if (c.made.contains(name)) return w.home + "/" + name + "/pk";
      std::string at = w.home;
      for (const auto& part : std::filesystem::path(name))
        if (at += "/" + part.string(); !std::filesystem::exists(at)) break;
      return at;
    };
    std::vector<std::pair<std::string, std::string>> acts;
    for (const auto& name : tool_caches) acts.push_back({"mkdir", act(name)});
    auto answers = w.agent_run(w.profile(AgentClass::ConnectorCoding), acts, std::nullopt, {{"HOME", w.home}, {"PATH", bin}});
    for (const auto& [action, path] : acts) {
      if (path.ends_with("/pk")) {
        expect_ok(answers, "mkdir " + path);
      } else {
        expect_read_only(answers, "mkdir " + path);
        EXPECT_FALSE(std::filesystem::exists(path)) << path;
      }
    }
    for (const char* generic : {"/.cache", "/.local/state"}) EXPECT_TRUE(std::filesystem::is_directory(w.home + generic)) << generic;
  }
}

// Each agent writes the home's shared caches only in a layer of its own: it reads what the user
// downloaded there, the user's files stay as they were (no program of the user's later runs what
// a run wrote), the agent's next run finds its own writes, another agent does not. Where no
// overlay can be made, the run gets an empty cache of its own instead, never the user's.
void check_cache_layers(AgentClass cls, bool broad, std::optional<uid_t> as) {
  SandboxWorld w(as);
  const std::vector<std::string> files = {".cache/pre-commit/repo/hook.py", ".npm/_npx/1/node_modules/.bin/tool",
                                          ".cargo/registry/src/crate/build.rs", "go/pkg/mod/m@v1/m.go"};
  for (const auto& f : files) {
    std::filesystem::create_directories(std::filesystem::path(w.home + "/" + f).parent_path());
    std::ofstream(w.home + "/" + f) << "USER";
  }
  if (as) {
    for (auto it = std::filesystem::recursive_directory_iterator(w.home); it != std::filesystem::recursive_directory_iterator(); ++it)
      (void)::lchown(it->path().c_str(), *as, *as);
  }
  auto profile_of = [&](const std::string& id) {
    auto agent = w.agent();
    agent.id = id;
    auto req = build_sandbox_request(w.env(), agent, cls, std::nullopt, broad);
    make_protected_names(req);
    auto p = build_sandbox_profile(req);
    // The engine makes the layers as the user it runs as, the run's own.
    if (as) {
      for (auto it = std::filesystem::recursive_directory_iterator(w.data + "/cache-layers");
           it != std::filesystem::recursive_directory_iterator(); ++it)
        (void)::lchown(it->path().c_str(), *as, *as);
      (void)::lchown((w.data + "/cache-layers").c_str(), *as, *as);
    }
    return p;
  };
  const std::string label = fmt::format("class {} broad {} as {}", static_cast<int>(cls), broad, as ? *as : 0);
  std::vector<std::pair<std::string, std::string>> first;
  for (const auto& f : files) {
    first.push_back({"read", w.home + "/" + f});
    first.push_back({"write", w.home + "/" + f});
  }
  first.push_back({"mkdir", w.home + "/.cache/new"});
  // A tool's cache not made before the run (no cargo on its search path): a local agent makes it
  // in its layer, a connector agent not at all.
  first.push_back({"mkdir", w.home + "/.cargo/git"});
  const bool whole_home = cls == AgentClass::Local && !broad;
  const SandboxProfile own = profile_of("a1");
  ASSERT_FALSE(own.cache_layers.empty()) << label;
  auto answers = w.agent_run(own, first, as, {{"HOME", w.home}, {"PATH", "/usr/bin:/bin"}});
  for (const auto& f : files) {
    EXPECT_EQ(answers["read " + w.home + "/" + f], "ok read " + w.home + "/" + f + ": USER") << label;
    expect_ok(answers, "write " + w.home + "/" + f);
    EXPECT_EQ(testing::read_file(w.home + "/" + f), "USER") << label << " " << f;
  }
  expect_ok(answers, "mkdir " + w.home + "/.cache/new");
  if (whole_home) {
    expect_ok(answers, "mkdir " + w.home + "/.cargo/git");
  } else {
    expect_read_only(answers, "mkdir " + w.home + "/.cargo/git");
  }
  EXPECT_FALSE(std::filesystem::exists(w.home + "/.cargo/git")) << label;
  EXPECT_FALSE(std::filesystem::exists(w.home + "/.cache/new")) << label;
  const std::string upper = whole_home ? w.data + "/cache-layers/a1/home/upper/.cache" : w.data + "/cache-layers/a1/.cache/upper";
  EXPECT_EQ(testing::read_file(upper + "/pre-commit/repo/hook.py"), "USERx") << label;

  std::vector<std::pair<std::string, std::string>> again;
  for (const auto& f : files) again.push_back({"read", w.home + "/" + f});
  auto second = w.agent_run(profile_of("a1"), again, as, {{"HOME", w.home}});
  auto other = w.agent_run(profile_of("a2"), again, as, {{"HOME", w.home}});
  for (const auto& f : files) {
    EXPECT_EQ(second["read " + w.home + "/" + f], "ok read " + w.home + "/" + f + ": USERx") << label;
    EXPECT_EQ(other["read " + w.home + "/" + f], "ok read " + w.home + "/" + f + ": USER") << label;
  }

  // No overlay: the layer's own folder takes the cache's place; the home stays read-only.
  const std::string layer = w.data + (whole_home ? "/cache-layers/a3/home" : "/cache-layers/a3/.npm");
  SandboxProfile fallback = profile_of("a3");
  std::filesystem::remove_all(layer + "/upper");
  auto empty = w.agent_run(fallback, {{"read", w.home + "/" + files[1]}, {"write", w.home + "/.npm/y"}}, as,
                           {{"HOME", w.home}});
  if (whole_home) {
    EXPECT_EQ(empty["read " + w.home + "/" + files[1]], "ok read " + w.home + "/" + files[1] + ": USER") << label;
    expect_read_only(empty, "write " + w.home + "/.npm/y");
  } else {
    EXPECT_THAT(empty["read " + w.home + "/" + files[1]], StartsWith("denied ")) << label;
    expect_ok(empty, "write " + w.home + "/.npm/y");
    EXPECT_EQ(testing::read_file(layer + "/own/y"), "x") << label;
  }
  EXPECT_FALSE(std::filesystem::exists(w.home + "/.npm/y")) << label;
}

TEST(SandboxProgram, EachAgentWritesTheSharedCachesOnlyInALayerOfItsOwn) {
  SKIP_WITHOUT_NAMESPACES();
  for (auto as : users_here()) {
    check_cache_layers(AgentClass::Local, false, as);
    check_cache_layers(AgentClass::ConnectorCoding, false, as);
    check_cache_layers(AgentClass::ConnectorCoding, true, as);
  }
}

// The names in the home layer's work folder.
std::set<std::string> layer_work_folders(const SandboxWorld& w) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(w.data + "/cache-layers/a1/home/work", ec))
    names.insert(entry.path().filename().string());
  return names;
}

// Two walls of one agent at once (two of its threads' runs): the second's start, mounting the
// same layer of the home, spoils nothing of the first's, whose later writes that copy a file or
// folder of the user's up into the layer still land there; once both have ended, a later start
// removes the work folders they left.
TEST(SandboxProgram, TwoRunsOfOneAgentAtOnceBothWriteItsLayerForAnyUser) {
  SKIP_WITHOUT_NAMESPACES();
  for (auto as : users_here()) {
    SandboxWorld w(as);
    std::filesystem::create_directories(w.home + "/docs");
    std::filesystem::create_directories(w.home + "/papers");
    std::ofstream(w.home + "/docs/old.txt") << "OLD";
    // The second run starts once the first's program, past its mounts, opens `ready`; the first
    // goes on once the second's opens `up`; the second ends once the first's writes are done and
    // it opens `done`.
    const std::string ready = w.ws + "/ready", up = w.ws + "/up", done = w.ws + "/done";
    for (const auto& fifo : {ready, up, done}) ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    if (as) {
      for (const auto& path : {w.home + "/docs", w.home + "/docs/old.txt", w.home + "/papers", ready, up, done})
        ASSERT_EQ(::lchown(path.c_str(), *as, *as), 0);
    }
    const SandboxProfile p = w.profile(AgentClass::Local);
    std::map<std::string, std::string> first;
    std::thread running([&] {
      first = w.agent_run(p,
                          {{"write", ready},
                           {"write", up},
                           {"write", w.home + "/docs/old.txt"},
                           {"write", w.home + "/papers/new.txt"},
                           {"write", done}},
                          as);
    });
    EXPECT_EQ(testing::read_file(ready), "x");
    auto second = w.agent_run(p, {{"read", up}, {"read", done}}, as);
    running.join();
    expect_ok(second, "read " + up);
    expect_ok(first, "write " + w.home + "/docs/old.txt");
    expect_ok(first, "write " + w.home + "/papers/new.txt");
    const std::string upper = w.data + "/cache-layers/a1/home/upper";
    EXPECT_EQ(testing::read_file(upper + "/docs/old.txt"), "OLDx");
    EXPECT_EQ(testing::read_file(upper + "/papers/new.txt"), "x");
    EXPECT_EQ(testing::read_file(w.home + "/docs/old.txt"), "OLD");
    EXPECT_FALSE(std::filesystem::exists(w.home + "/papers/new.txt"));

    const std::set<std::string> left = layer_work_folders(w);
    auto later = w.agent_run(p, {{"read", w.home + "/docs/old.txt"}}, as);
    EXPECT_EQ(later["read " + w.home + "/docs/old.txt"], "ok read " + w.home + "/docs/old.txt: OLDx");
    // Only the later run's own is left, for the next start to remove.
    const std::set<std::string> now = layer_work_folders(w);
    EXPECT_EQ(now.size(), 1u) << ::testing::PrintToString(now);
    for (const auto& name : now) EXPECT_FALSE(left.contains(name)) << name;
  }
}

// A shell under the agent's walls, its lines of output.
std::vector<std::string> walled_shell(const SandboxWorld& w, const SandboxProfile& p, const std::string& script,
                                      std::optional<uid_t> as) {
  std::vector<std::string> args = sandbox_exec_args(p);
  for (const auto& a : {std::string("/bin/sh"), std::string("-c"), script}) args.push_back(a);
  auto out = run_sandbox(args, w.ws, as);
  EXPECT_TRUE(out.status.success()) << out.err;
  return output_lines(out.out);
}

// Whether any process this side can look at is in, or holds, the mount namespace `ns`
// ("mnt:[...]", as /proc shows it).
bool namespace_held(const std::string& ns) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path() / "ns/mnt", ec).string() == ns) return true;
    for (const auto& fd : std::filesystem::directory_iterator(entry.path() / "fd", ec))
      if (std::filesystem::read_symlink(fd.path(), ec).string() == ns) return true;
  }
  return false;
}

// A run with layers ends as its program ends, and leaves nothing behind: its output ended with
// it, what it wrote in its layer is there, and its mount namespace goes, with no process left
// holding it.
TEST(SandboxProgram, ARunWithLayersLeavesNoProcessHoldingItsMountsForAnyUser) {
  SKIP_WITHOUT_NAMESPACES();
  for (auto as : users_here()) {
    SandboxWorld w(as);
    const SandboxProfile p = w.profile(AgentClass::Local);
    const std::vector<std::string> args = sandbox_exec_args(p);
    ASSERT_NE(std::ranges::find(args, std::string("-L")), args.end()) << "no layer";
    const auto lines = walled_shell(
        w, p, "readlink /proc/self/ns/mnt; echo LAYER > " + text::shell_quote(w.home + "/kept.txt"), as);
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    ASSERT_TRUE(lines[0].starts_with("mnt:[")) << lines[0];
    EXPECT_EQ(testing::read_file(w.data + "/cache-layers/a1/home/upper/kept.txt"), "LAYER\n");
    EXPECT_FALSE(std::filesystem::exists(w.home + "/kept.txt"));
    EXPECT_TRUE(testing::eventually([&] { return !namespace_held(lines[0]); })) << "a process still holds " << lines[0];
  }
}

// Two runs of one agent at once change the same names of its home: the first writes a new file,
// appends to files of the user's and makes a file in a folder of the user's, each a name the
// second has looked at already, and a folder of its own; then the second writes, appends, makes
// and removes the same, removes the first's new file and a file of the user's in a folder only it
// changes, makes a folder of the user's anew and writes in the agent's own ~/.kube (a folder the
// walls hide whole that the home lacks). Every write of both succeeds, a run started while the
// first still goes sees what the second left, and the agent's later runs see both, the second's
// where both wrote one name.
TEST(SandboxProgram, TwoRunsOfOneAgentAtOnceWritingTheSameNamesBothSucceedForAnyUser) {
  SKIP_WITHOUT_NAMESPACES();
  for (auto as : users_here()) {
    SandboxWorld w(as);
    const std::string h = w.home;
    std::filesystem::create_directories(h + "/docs");
    std::filesystem::create_directories(h + "/tools");
    std::filesystem::create_directories(h + "/notes");
    std::ofstream(h + "/docs/old.txt") << "OLD";
    std::ofstream(h + "/tools/x") << "X";
    std::ofstream(h + "/notes/one") << "ONE";
    std::ofstream(h + "/notes/two") << "TWO";
    std::filesystem::create_directories(h + "/papers");
    std::ofstream(h + "/papers/p") << "P";
    // Each run waits at its turn for the fifo the other opens once done with its own.
    std::vector<std::string> fifos;
    for (const char* name : {"first-up", "second-looked", "first-wrote", "third-read"}) {
      fifos.push_back(w.ws + "/" + name);
      ASSERT_EQ(::mkfifo(fifos.back().c_str(), 0600), 0) << std::strerror(errno);
    }
    if (as) {
      for (const auto& path : {h + "/docs", h + "/docs/old.txt", h + "/tools", h + "/tools/x", h + "/notes",
                               h + "/notes/one", h + "/notes/two", h + "/papers", h + "/papers/p"})
        ASSERT_EQ(::lchown(path.c_str(), *as, *as), 0);
      for (const auto& fifo : fifos) ASSERT_EQ(::lchown(fifo.c_str(), *as, *as), 0);
    }
    const std::string q = "H=" + text::shell_quote(h) + " W=" + text::shell_quote(w.ws) + "\n";
    // Each change's line: its name, its exit status and what it said.
    const std::string step = "step() { name=$1; shift; r=$( { \"$@\"; } 2>&1 ); echo \"$name $? $r\"; }\n"
                             "put() { printf %s \"$2\" >> \"$1\"; }\n"
                             "renew() { rm -r \"$1\" && mkdir \"$1\" && printf B > \"$1/fresh\"; }\n";
    const SandboxProfile p = w.profile(AgentClass::Local);
    std::vector<std::string> first;
    std::thread running([&] {
      first = walled_shell(w, p,
                           q + step +
                               "echo up > \"$W/first-up\"\n"
                               "cat \"$W/second-looked\" >/dev/null\n"
                               "step new put \"$H/new.txt\" A\n"
                               "step old put \"$H/docs/old.txt\" A\n"
                               "step made put \"$H/tools/a\" A\n"
                               "step changed put \"$H/tools/x\" A\n"
                               "step note put \"$H/notes/one\" A\n"
                               "step folder sh -c 'mkdir \"$1\" && printf A > \"$1/z\"' - \"$H/made\"\n"
                               "echo > \"$W/first-wrote\"\n"
                               "cat \"$W/third-read\" >/dev/null\n",
                           as);
    });
    EXPECT_EQ(testing::read_file(fifos[0]), "up\n");
    const auto second = walled_shell(w, p,
                                     q + step +
                                         "cat \"$H/docs/old.txt\" \"$H/tools/x\" >/dev/null; ls \"$H/tools\" >/dev/null\n"
                                         "test -e \"$H/new.txt\"; echo > \"$W/second-looked\"\n"
                                         "cat \"$W/first-wrote\" >/dev/null\n"
                                         "step new put \"$H/new.txt\" B\n"
                                         "step old put \"$H/docs/old.txt\" B\n"
                                         "step made put \"$H/tools/b\" B\n"
                                         "step removed rm \"$H/tools/x\"\n"
                                         "step swept rm \"$H/made/z\"\n"
                                         "step alone rm \"$H/papers/p\"\n"
                                         "step anew renew \"$H/notes\"\n"
                                         "step kube put \"$H/.kube/b\" B\n",
                                     as);
    const std::vector<std::string> second_wanted = {"new 0 ", "old 0 ", "made 0 ",  "removed 0 ",
                                                    "swept 0 ", "alone 0 ", "anew 0 ", "kube 0 "};
    EXPECT_EQ(second, second_wanted);
    // A run of the agent's while the first still goes: the second's writes are its past.
    const std::string sees = "cat \"$H/new.txt\"; echo; cat \"$H/docs/old.txt\"; echo; ls \"$H/notes\"; ls \"$H/tools\"; for f in made papers; do ls -d \"$H/$f\" >/dev/null && echo \"$f: $(ls \"$H/$f\")\"; done\n"
                             "cat \"$H/.kube/b\" && printf C > \"$H/.kube/c\" && echo '' $(ls \"$H/.kube\")\n";
    const auto third = walled_shell(w, p, q + sees + "echo > \"$W/third-read\"\n", as);
    running.join();
    const std::vector<std::string> first_wanted = {"new 0 ", "old 0 ", "made 0 ", "changed 0 ", "note 0 ", "folder 0 "};
    EXPECT_EQ(first, first_wanted);
    // Where both wrote one name the second's holds, whole: it appended to the user's file, and
    // its folder made anew holds only what it made there.
    const std::vector<std::string> after = {"B", "OLDB", "fresh", "a", "b", "made: ", "papers: ", "B b c"};
    EXPECT_EQ(third, after);
    EXPECT_EQ(walled_shell(w, p, q + sees, as), after);
    // That later start laid the second's writes over the agent's layer, and kept nothing else.
    const std::string upper = w.data + "/cache-layers/a1/home/upper";
    EXPECT_EQ(testing::read_file(upper + "/new.txt"), "B");
    struct stat removed {};
    EXPECT_EQ(::lstat((upper + "/tools/x").c_str(), &removed), 0);
    EXPECT_TRUE(S_ISCHR(removed.st_mode) && removed.st_rdev == 0) << "the removal's mark, not the first's file";
    const std::set<std::string> left = layer_work_folders(w);
    EXPECT_EQ(left.size(), 1u) << ::testing::PrintToString(left);
    // The user's files stay as they were.
    EXPECT_EQ(testing::read_file(h + "/docs/old.txt"), "OLD");
    EXPECT_EQ(testing::read_file(h + "/tools/x"), "X");
    EXPECT_FALSE(std::filesystem::exists(h + "/new.txt"));
  }
}

// One agent's runs of two programs, each hiding a name the other is shown: its claude run gets a
// folder of its own at ~/.codex, which the host lacks, and writes there; once the user signed in
// to codex, its codex run sees the host's ~/.codex with what the claude run wrote over it; its
// next claude run (~/.codex hidden again) finds no stand-in of the codex run's at claude's
// sign-in's lock, which it makes itself. The host's home keeps none of it.
TEST(SandboxProgram, AStandInOfANameTheWallsNoLongerHideLeavesTheHostsFilesShownForAnyUser) {
  SKIP_WITHOUT_NAMESPACES();
  for (auto as : users_here()) {
    SandboxWorld w(as);
    const std::string h = w.home, q = "H=" + text::shell_quote(h) + "\n";
    const SandboxProfile claude = w.profile(AgentClass::Local);
    EXPECT_EQ(walled_shell(w, claude, q + "ls -A \"$H/.codex\"; echo own > \"$H/.codex/own.txt\" && echo wrote", as),
              std::vector<std::string>{"wrote"});
    std::filesystem::create_directories(h + "/.codex");
    std::ofstream(h + "/.codex/auth.json") << "CODEX-SIGN-IN\n";
    std::ofstream(h + "/.codex/config.toml") << "model = \"users\"\n";
    if (as) {
      for (const auto& path : {h + "/.codex", h + "/.codex/auth.json", h + "/.codex/config.toml"})
        ASSERT_EQ(::lchown(path.c_str(), *as, *as), 0);
    }
    const SandboxProfile codex = w.profile(AgentClass::Local, false, true);
    const std::string reads = "cat \"$H/.codex/auth.json\" \"$H/.codex/config.toml\" \"$H/.codex/own.txt\" 2>&1; true";
    const std::vector<std::string> seen = {"CODEX-SIGN-IN", "model = \"users\"", "own"};
    EXPECT_EQ(walled_shell(w, codex, q + reads, as), seen);
    const std::string lock = h + "/.claude/.credentials.json.lock";
    EXPECT_EQ(walled_shell(w, w.profile(AgentClass::Local),
                           q + "test -e \"$H/.claude/.credentials.json.lock\" && echo stand-in; "
                               "mkdir \"$H/.claude/.credentials.json.lock\" && echo locked; "
                               "cat \"$H/.codex/auth.json\" 2>/dev/null || echo hidden",
                           as),
              (std::vector<std::string>{"locked", "hidden"}));
    EXPECT_EQ(walled_shell(w, codex, q + reads, as), seen);
    EXPECT_FALSE(std::filesystem::exists(h + "/.codex/own.txt"));
    EXPECT_FALSE(std::filesystem::exists(lock));
  }
  // Its claude run leaves its ~/.codex empty, which the codex run's start takes away; that run
  // puts a ~/.codex of its own in place of the host's, which later codex runs keep seeing alone.
  for (auto as : users_here()) {
    SandboxWorld w(as);
    const std::string h = w.home, q = "H=" + text::shell_quote(h) + "\n";
    EXPECT_EQ(walled_shell(w, w.profile(AgentClass::Local), q + "ls -A \"$H/.codex\" && echo empty", as),
              std::vector<std::string>{"empty"});
    std::filesystem::create_directories(h + "/.codex");
    std::ofstream(h + "/.codex/config.toml") << "model = \"users\"\n";
    if (as) {
      for (const auto& path : {h + "/.codex", h + "/.codex/config.toml"}) ASSERT_EQ(::lchown(path.c_str(), *as, *as), 0);
    }
    const SandboxProfile codex = w.profile(AgentClass::Local, false, true);
    EXPECT_EQ(walled_shell(w, codex,
                           q + "rm -r \"$H/.codex\" 2>&1 && mkdir \"$H/.codex\" && echo mine > \"$H/.codex/mine.txt\"; "
                               "ls -A \"$H/.codex\"",
                           as),
              std::vector<std::string>{"mine.txt"});
    EXPECT_EQ(walled_shell(w, codex, q + "ls -A \"$H/.codex\"", as), std::vector<std::string>{"mine.txt"});
    EXPECT_EQ(walled_shell(w, w.profile(AgentClass::Local), q + "cat \"$H/.codex/config.toml\" 2>/dev/null || echo hidden", as),
              std::vector<std::string>{"hidden"});
    EXPECT_EQ(walled_shell(w, codex, q + "ls -A \"$H/.codex\"", as), std::vector<std::string>{"mine.txt"});
    EXPECT_EQ(testing::read_file(h + "/.codex/config.toml"), "model = \"users\"\n");
  }
}

// The text of the file `name` in each open folder.
std::vector<std::string> texts_in(const std::vector<UniqueFd>& folders, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& folder : folders) out.push_back(testing::read_file(fmt::format("/proc/self/fd/{}/{}", folder.get(), name)));
  return out;
}

// The engine reads what runs of an agent's wrote in its layer of the home (the agent program's
// sessions, a hook's write it tells) while a run beside another keeps its writes apart: the
// second run's file, newest first, then the first's, before a later start lays them over the
// layer's upper, and the second's alone after.
TEST(SandboxProgram, WhatARunBesideAnotherWroteIsReadFromTheLayerBeforeItIsLaidOverForAnyUser) {
  SKIP_WITHOUT_NAMESPACES();
  for (auto as : users_here()) {
    SandboxWorld w(as);
    const std::string h = w.home, layer = w.data + "/cache-layers/a1/home";
    std::filesystem::create_directories(h + "/notes/sessions");
    const std::string up = w.ws + "/first-up", go_on = w.ws + "/go-on";
    for (const auto& fifo : {up, go_on}) ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    if (as) {
      for (const auto& path : {h + "/notes", h + "/notes/sessions", up, go_on}) ASSERT_EQ(::lchown(path.c_str(), *as, *as), 0);
    }
    const std::string q = "H=" + text::shell_quote(h) + " W=" + text::shell_quote(w.ws) + "\n";
    const SandboxProfile p = w.profile(AgentClass::Local);
    std::vector<std::string> first;
    std::thread running([&] {
      first = walled_shell(w, p,
                           q + "printf A > \"$H/notes/sessions/s.jsonl\"\necho up > \"$W/first-up\"\n"
                               "cat \"$W/go-on\" >/dev/null\n",
                           as);
    });
    EXPECT_EQ(testing::read_file(up), "up\n");
    walled_shell(w, p, q + "printf B > \"$H/notes/sessions/s.jsonl\"; printf J > \"$H/notes/.journal\"\n", as);
    const std::string sessions = h + "/notes/sessions";
    EXPECT_EQ(texts_in(own_layer_folders(w.data, "a1", h, sessions), "s.jsonl"), (std::vector<std::string>{"B", "A"}));
    const auto uppers = layer_upper_folders(layer);
    ASSERT_EQ(uppers.size(), 2u);
    EXPECT_EQ(testing::read_file(uppers.front() + "/notes/.journal"), "J");
    EXPECT_EQ(uppers.back(), layer + "/upper");
    std::ofstream(go_on) << "\n";
    running.join();
    walled_shell(w, p, "true", as);
    EXPECT_EQ(texts_in(own_layer_folders(w.data, "a1", h, sessions), "s.jsonl"), (std::vector<std::string>{"B"}));
    EXPECT_EQ(layer_upper_folders(layer), (std::vector<std::string>{layer + "/upper"}));
  }
}

// A run of the agent that goes on, its walls holding the layer's upper, until end().
struct LongRun {
  LongRun(const SandboxWorld& w, const SandboxProfile& p, std::optional<uid_t> as) : go_on(w.ws + "/go-on") {
    const std::string up = w.ws + "/first-up";
    for (const auto& fifo : {up, go_on}) {
      if (::mkfifo(fifo.c_str(), 0600) != 0 || (as && ::lchown(fifo.c_str(), *as, *as) != 0))
        ADD_FAILURE() << fifo << ": " << std::strerror(errno);
    }
    const std::string script =
        "echo up > " + text::shell_quote(up) + "\ncat " + text::shell_quote(go_on) + " >/dev/null\n";
    running = std::thread([&w, &p, as, script] { walled_shell(w, p, script, as); });
    EXPECT_EQ(testing::read_file(up), "up\n");
  }
  void end() {
    std::ofstream(go_on) << "\n";
    running.join();
  }
  std::string go_on;
  std::thread running;
};

// A run that starts beside a long one lays every ended run's upper of its own again, and only the
// long one's end lets them be laid over the layer's: past sandbox_exec::kMostPendingUppers such a
// start is refused in one sentence (so many no longer fit in one overlay, which made it share
// the layer's upper with the long run), writes nothing, and every run's writes are still seen,
// the newest where they wrote one name, once the long one has ended.
TEST(SandboxProgram, AStartPastTheMostEndedUppersOfItsOwnIsRefusedAndLosesNoWritesForAnyUser) {
  SKIP_WITHOUT_NAMESPACES();
  for (auto as : users_here()) {
    SandboxWorld w(as);
    const std::string h = w.home, layer = w.data + "/cache-layers/a1/home";
    const std::string q = "H=" + text::shell_quote(h) + " W=" + text::shell_quote(w.ws) + "\n";
    const SandboxProfile p = w.profile(AgentClass::Local);
    LongRun running(w, p, as);
    // Ended runs' uppers of their own, made by keepers long gone, each with a file of its own and
    // its text in one name all wrote.
    std::size_t made = 0;
    auto pend = [&](std::size_t count) {
      for (std::size_t i = 0; i < count; ++i, ++made) {
        const std::string own = fmt::format("{}/work/own-{:016x}-0-{:016x}/upper", layer, made + 1, made);
        std::filesystem::create_directories(own + "/ran");
        std::ofstream(own + "/ran/" + std::to_string(made)) << "x";
        std::ofstream(own + "/newest") << made;
        if (as) {
          for (auto it = std::filesystem::recursive_directory_iterator(std::filesystem::path(own).parent_path());
               it != std::filesystem::recursive_directory_iterator(); ++it)
            ASSERT_EQ(::lchown(it->path().c_str(), *as, *as), 0);
          ASSERT_EQ(::lchown(std::filesystem::path(own).parent_path().c_str(), *as, *as), 0);
        }
      }
    };
    const std::size_t most = sandbox_exec::kMostPendingUppers;
    pend(most);
    const std::string sees = "cat \"$H/newest\"; echo; ls \"$H/ran\" | wc -l\n";
    const std::vector<std::string> all_seen = {std::to_string(most - 1), std::to_string(most)};
    EXPECT_EQ(walled_shell(w, p, q + sees + "printf S > \"$H/second\"\n", as), all_seen);
    // Its own upper ended too: one more than the most, then as many as once made the overlay fail.
    for (std::size_t more : {std::size_t{0}, std::size_t{150}}) {
      pend(more);
      std::vector<std::string> args = sandbox_exec_args(p);
      for (const auto& a : {std::string("/bin/sh"), std::string("-c"), q + "printf T > \"$H/third\""}) args.push_back(a);
      const auto refused = run_sandbox(args, w.ws, as);
      EXPECT_EQ(refused.status.code, 71) << refused.err;
      EXPECT_THAT(refused.err, HasSubstr(fmt::format("this run cannot start beside the agent's run that is going: the "
                                                     "writes of {} of its runs that ended meanwhile wait to be laid over "
                                                     "its layer of {}, more than {} can be seen at once",
                                                     made + 1, h, most)));
      EXPECT_FALSE(std::filesystem::exists(layer + "/upper/third"));
    }
    running.end();
    const std::vector<std::string> laid = {std::to_string(made - 1), std::to_string(made), "S"};
    EXPECT_EQ(walled_shell(w, p, q + sees + "cat \"$H/second\"; echo; if test -e \"$H/third\"; then echo third; fi\n", as), laid);
    EXPECT_EQ(layer_upper_folders(layer), (std::vector<std::string>{layer + "/upper"}));
    EXPECT_EQ(testing::read_file(layer + "/upper/second"), "S");
  }
}

// Starts beside a long run that write nothing in the home (the engine's own steps of the agent:
// a Commit's hooks, its git-lfs clean, a push's walk, mostly) leave nothing to lay: past
// sandbox_exec::kMostPendingUppers of them a start that writes is not refused, and sees what the
// starts that wrote left, the newest where they wrote one name, as its later runs do.
TEST(SandboxProgram, StartsThatWroteNothingInTheHomeLeaveNothingWaitingForAnyUser) {
  SKIP_WITHOUT_NAMESPACES();
  for (auto as : users_here()) {
    SandboxWorld w(as);
    const std::string h = w.home, layer = w.data + "/cache-layers/a1/home";
    const std::string q = "H=" + text::shell_quote(h) + " W=" + text::shell_quote(w.ws) + "\n";
    const SandboxProfile p = w.profile(AgentClass::Local);
    LongRun running(w, p, as);
    // A real start beside it that writes only in its workspace leaves an upper with nothing in it.
    walled_shell(w, p, q + "git --version >/dev/null; printf w > \"$W/in-workspace\"\n", as);
    auto uppers = layer_upper_folders(layer);
    ASSERT_EQ(uppers.size(), 2u);
    EXPECT_TRUE(std::filesystem::is_empty(uppers.front())) << uppers.front();
    // As many again as the most, ended (their keepers gone), empty; then one that wrote a name.
    const std::size_t most = sandbox_exec::kMostPendingUppers;
    for (std::size_t i = 0; i <= most; ++i) {
      const std::string own = fmt::format("{}/work/own-{:016x}-0-{:016x}/upper", layer, i + 1, i);
      std::filesystem::create_directories(own);
      if (i == most) std::ofstream(own + "/newest") << "N";
      if (as) {
        for (const auto& path : {std::filesystem::path(own).parent_path(), std::filesystem::path(own)})
          ASSERT_EQ(::lchown(path.c_str(), *as, *as), 0);
        if (i == most) {
          ASSERT_EQ(::lchown((own + "/newest").c_str(), *as, *as), 0);
        }
      }
    }
    EXPECT_EQ(walled_shell(w, p, q + "cat \"$H/newest\"; echo; printf S > \"$H/second\"\n", as),
              (std::vector<std::string>{"N"}));
    running.end();
    EXPECT_EQ(walled_shell(w, p, q + "cat \"$H/newest\" \"$H/second\"; echo\n", as), (std::vector<std::string>{"NS"}));
    EXPECT_EQ(layer_upper_folders(layer), (std::vector<std::string>{layer + "/upper"}));
    EXPECT_EQ(testing::read_file(layer + "/upper/second"), "S");
  }
}

// A home (and with it the data folder) reached through a link: a grant given by the linked name
// opens the real place the cover names by its real path, for the engine's step (the checkpoint
// index, the GnuPG folder) and a run's (its workspace, its caches' layers).
TEST(SandboxProgram, APathByALinkedNameIsTheRealPlace) {
  SKIP_WITHOUT_NAMESPACES();
  for (auto as : users_here()) {
    SandboxWorld w(as);
    const std::string link = w.root + "/linked-home";
    std::filesystem::create_directory_symlink(w.home, link);
    const std::string data = link + "/.local/share/com.pellakin.app";
    for (const auto& d : {w.data + "/checkpoint-index", w.home + "/.gnupg"}) {
      std::filesystem::create_directories(d);
      if (as) {
        EXPECT_EQ(::chown(d.c_str(), *as, *as), 0);
      }
    }
    SandboxEnv env = w.env();
    env.home = link;
    env.data_dir = data;
    SandboxAgent agent = w.agent();
    agent.workspace = link + "/code/l'\xc3\xa9t\xc3\xa9 \"app\" v2";
    const auto req = build_sandbox_request(env, agent, AgentClass::Local, std::nullopt, false);
    const SandboxProfile step = engine_step_profile(req, {data + "/checkpoint-index", link + "/.gnupg"});
    std::vector<std::string> args = {"-S"};
    for (const auto& a : sandbox_exec_args(step)) args.push_back(a);
    args.push_back(kAgent);
    // Written at the real places: the link itself lies in this test's /tmp, which the engine's
    // step has a private one of (a home reached through a link elsewhere is seen by both names).
    const std::string workspace = w.home + "/code/l'\xc3\xa9t\xc3\xa9 \"app\" v2";
    for (const auto& path : {w.data + "/checkpoint-index/index", w.home + "/.gnupg/trustdb.gpg",
                             w.data + "/pellakin.sqlite3", workspace + "/main.c"}) {
      args.push_back("write");
      args.push_back(path);
    }
    auto out = run_sandbox(args, w.ws, as);
    ASSERT_TRUE(out.status.success()) << out.err;
    const std::string label = as ? "as uid 65534" : "as this user";
    EXPECT_THAT(out.out, HasSubstr("ok write " + w.data + "/checkpoint-index/index")) << label << out.out;
    EXPECT_THAT(out.out, HasSubstr("ok write " + w.home + "/.gnupg/trustdb.gpg")) << label << out.out;
    EXPECT_THAT(out.out, HasSubstr("denied write " + w.data + "/pellakin.sqlite3")) << label << out.out;
    EXPECT_THAT(out.out, HasSubstr("ok write " + workspace + "/main.c")) << label << out.out;
    EXPECT_EQ(testing::read_file(w.data + "/checkpoint-index/index"), "x") << label;
    EXPECT_EQ(testing::read_file(w.data + "/pellakin.sqlite3"), "DB") << label;
  }
}

// What the mounts alone left open, for root most of all (whose files are root's outside too):
// set-user-id files, the host's devices and kernel files, the session keyring, the host's
// abstract sockets and System V IPC, and a fork bomb without limit. The same for both users.
TEST(SandboxProgram, NoSetUidFileDeviceKeyHostSocketOrUnboundedForkForAnyUser) {
  SKIP_WITHOUT_NAMESPACES();
  const std::string key_name = "pk-exec-key-" + std::to_string(::getpid());
  ASSERT_GE(::syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, "pk-exec-test"), 0);
  long key = ::syscall(SYS_add_key, "user", key_name.c_str(), "KEYVALUE", 8, KEY_SPEC_SESSION_KEYRING);
  ASSERT_GE(key, 0);
  ::syscall(SYS_keyctl, KEYCTL_SETPERM, key, 0x3f3f3f3f);  // any user of this session may read it
  const std::string abstract = "pk-exec-abstract-" + std::to_string(::getpid());
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path + 1, abstract.data(), abstract.size());
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&a),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + abstract.size())), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  int segment = ::shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0666);
  ASSERT_GE(segment, 0);
  struct Segment {
    int id;
    ~Segment() { ::shmctl(id, IPC_RMID, nullptr); }
  } remove_segment{segment};

  for (auto as : users_here()) {
    SCOPED_TRACE(as ? "as uid 65534" : "as this user");
    testing::TempDir t;
    ::chmod(t.path().c_str(), 0777);
    const std::string dir = t.path().string();
    auto answers = [&] {
      std::vector<std::string> args = {"-p", "(version 1)\n(allow default)", kAgent};
      for (const std::string& act : std::vector<std::string>{"setuid", dir + "/id", "open", "/dev/kmsg", "open", "/dev/null", "procw", "-", "key",
                              key_name, "abstract", abstract, "shm", std::to_string(segment), "bomb", "2500"})
        args.push_back(act);
      return run_sandbox(args, dir, as);
    }();
    EXPECT_TRUE(answers.status.success()) << answers.err;
    for (const std::string& want : std::vector<std::string>{"denied setuid " + dir + "/id:", "denied open /dev/kmsg:", "ok open /dev/null",
                             "denied procw -: none", "denied key " + key_name + ":", "denied abstract " + abstract + ":",
                             "denied shm " + std::to_string(segment) + ":", "denied bomb 2500: stopped at"})
      EXPECT_THAT(answers.out, ::testing::AnyOf(HasSubstr("\n" + want), StartsWith(want))) << answers.err;
    for (const char* made : {"/id", "/id.open"}) {
      struct stat st {};
      if (::stat((dir + made).c_str(), &st) == 0) {
        EXPECT_EQ(st.st_mode & (S_ISUID | S_ISGID), 0u) << made;
      }
    }
  }
}

// Root's runs are capped by a pids cgroup each, which its run's keeper makes empty and only then
// joins: the start of another run, which removes the empty groups that keepers killed earlier
// left, takes none of a keeper that still runs (the run would go uncapped), while a dead one's
// goes, as does one left by an earlier keeper of the same id. The runs here start in a cgroup of
// the test's own, which no other program's runs look into.
TEST(SandboxProgram, AStartRemovesOnlyTheCapGroupsOfEndedRuns) {
  SKIP_WITHOUT_NAMESPACES();
  if (::geteuid() != 0) GTEST_SKIP() << "pids cgroups are root's";
  const std::string folder = sandbox_exec::own_pids_cgroup();
  auto made = run_sandbox({"-p", "(version 1)\n(allow default)", "/bin/true"});
  ASSERT_TRUE(made.status.success()) << made.err;
  if (folder.empty() || made.err.find("not capped") != std::string::npos) GTEST_SKIP() << "no pids cgroup here";
  const std::string own = folder + "/pk-test-" + std::to_string(::getpid());
  ASSERT_EQ(::mkdir(own.c_str(), 0755), 0) << own << ": " << std::strerror(errno);
  pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ASSERT_GT(ended, 0);
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  const std::string living = own + "/pk-sandbox-" + std::to_string(::getpid());
  const std::string dead = own + "/pk-sandbox-" + std::to_string(ended);
  for (const auto& group : {living, dead}) ASSERT_EQ(::mkdir(group.c_str(), 0755), 0) << group << ": " << std::strerror(errno);
  process::Command start("/bin/sh");
  start.args({"-c", "echo $$ > \"$1/cgroup.procs\" && exec \"$2\" -p \"$3\" /bin/true", "sh", own, kProgram,
              "(version 1)\n(allow default)"});
  auto out = process::run(start, {.timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_TRUE(out->status.success()) << out->err;
  EXPECT_EQ(out->err.find("not capped"), std::string::npos) << out->err;
  EXPECT_TRUE(std::filesystem::exists(living)) << "the group of a keeper that still runs was removed";
  EXPECT_FALSE(std::filesystem::exists(dead)) << "the group of an ended keeper was left";
  // The run's own group may outlast its keeper by a moment (its processes still being freed).
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(own, ec))
    if (entry.is_directory()) ::rmdir(entry.path().c_str());
  EXPECT_EQ(::rmdir(own.c_str()), 0) << std::strerror(errno);
}

// Root's run is capped by a pids cgroup of its own, which goes with the run (the walls make /sys
// read-only before the end, which once left every group behind for the next start to remove).
TEST(SandboxProgram, RootsProcessCapGroupGoesWithTheRun) {
  SKIP_WITHOUT_NAMESPACES();
  if (::geteuid() != 0) GTEST_SKIP() << "only root's runs get a pids cgroup";
  auto out = run_sandbox({"-p", "(version 1)\n(allow default)\n(deny file-write*)", "/bin/cat", "/proc/self/cgroup"});
  ASSERT_TRUE(out.status.success()) << out.err;
  std::string group;
  for (const auto& line : testing::output_lines(out.out)) {
    auto at = line.find("/pk-sandbox-");
    if (at != std::string::npos && (line.find(":pids:") != std::string::npos || line.starts_with("0::")))
      group = line.substr(line.find(':', line.find(':') + 1) + 1);
  }
  if (group.empty()) GTEST_SKIP() << "no pids cgroup could be made here: " << out.out;
  for (const char* root : {"/sys/fs/cgroup/pids", "/sys/fs/cgroup"})
    EXPECT_FALSE(std::filesystem::exists(std::string(root) + group)) << root << group;
}

// Set-group-id on a folder (new files take its group) goes through by every road the tools take,
// while set-user-id anything, set-group-id files, another user's folder and a read-only one stay
// as they were; the program never holds the filter's listener. The same for both users.
TEST(SandboxProgram, SetGroupIdGoesOnFoldersOnlyForAnyUser) {
  SKIP_WITHOUT_NAMESPACES();
  struct Case {
    std::string name, command;
    bool ok;
    std::string path;  // whose mode is then checked from outside
    unsigned mode;
  };
  const std::vector<Case> cases = {
      {"chmod", "mkdir d && chmod g+s d", true, "d", 02755},
      {"mkdir", "mkdir -m 2775 e", true, "e", 02775},
      {"cp", "mkdir -p tree/sub && chmod 2750 tree/sub && : > tree/sub/f && cp -a tree copy", true, "copy/sub", 02750},
      {"tar", "tar cf tree.tar tree && mkdir x && tar xpf tree.tar -C x", true, "x/tree/sub", 02750},
      {"dirfd", "mkdir g && /usr/bin/python3 -c 'import os; os.chmod(\"g\", 0o2700, dir_fd=os.open(\".\", os.O_RDONLY))'", true,
       "g", 02700},
      {"many", "for i in 1 2 3 4 5 6 7 8 9 10 11 12; do (mkdir m$i && chmod g+s m$i) & done; wait; "
               "[ $(find . -maxdepth 1 -name 'm*' -perm -2000 | wc -l) = 12 ]", true, "m12", 02755},
      {"file", ": > f && chmod g+s f", false, "f", 0644},
      {"link", "ln -s f lf && chmod g+s lf", false, "f", 0644},
      {"uid-folder", "mkdir u && chmod u+s u", false, "u", 0755},
      {"uid-file", ": > uf && chmod u+s uf", false, "uf", 0644},
      {"both", "mkdir b && chmod 6755 b", false, "b", 0755},
      {"others", "chmod g+s others", false, "others", 0777},
      {"read-only", "chmod g+s ro", false, "ro", 0755},
      {"listener", "! ls -l /proc/$$/fd | grep -q seccomp", true, "", 0},
  };
  for (auto as : users_here()) {
    SCOPED_TRACE(as ? "as uid 65534" : "as this user");
    testing::TempDir t;
    const std::string dir = t.path().string();
    ::chmod(dir.c_str(), 0777);
    // A folder of another user (root's for the ordinary one), open to all, where this process
    // can make one, and one the profile keeps read-only.
    const bool others = as || ::geteuid() == 0;
    std::filesystem::create_directory(dir + "/others");
    ::chmod((dir + "/others").c_str(), 0777);
    if (!as && others) {
      ASSERT_EQ(::chown((dir + "/others").c_str(), kNobody, kNobody), 0);
    }
    std::filesystem::create_directory(dir + "/ro");
    ::chmod((dir + "/ro").c_str(), 0755);
    if (as) {
      ASSERT_EQ(::chown((dir + "/ro").c_str(), *as, *as), 0);
    }
    std::vector<Case> run;
    for (const auto& c : cases)
      if (others || c.name != "others") run.push_back(c);
    std::string script = "umask 022\n";
    for (const auto& c : run)
      script += fmt::format("if {{ {}; }} 2>/dev/null; then echo {}=ok; else echo {}=refused; fi\n", c.command, c.name, c.name);
    const std::string profile = fmt::format("(version 1)\n(allow default)\n(deny file-write* (subpath \"{}/ro\"))", dir);
    auto out = run_sandbox({"-p", profile, "/bin/sh", "-c", script}, dir, as);
    EXPECT_TRUE(out.status.success()) << out.err;
    auto lines = output_lines(out.out);
    for (const auto& c : run) {
      SCOPED_TRACE(c.name);
      EXPECT_THAT(lines, ::testing::Contains(c.name + (c.ok ? "=ok" : "=refused"))) << out.out;
      if (c.path.empty()) continue;
      struct stat st {};
      ASSERT_EQ(::stat((dir + "/" + c.path).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, c.mode) << std::oct << (st.st_mode & 07777);
    }
  }
}

// A file with a second name outside the program's walls (a local clone's objects, a package
// store's file) is never written through: the program's first write gives the name it opened a
// copy of its own, by every road (append, truncate, in place, through a link, through /proc, from
// a folder's descriptor), and the outside keeps what it held; so does a change of its mode, owner,
// times or attributes, which by a descriptor alone is refused. No object file of a git folder the
// program may write is written, truncated, removed, replaced or moved with its folder, nor has its
// owner, times or attributes changed, while git itself still commits, fetches and freshens;
// new files, FIFOs and /dev/stdout open as they would without the filter, and the tools' metadata
// of their new files is theirs. The folders of a git folder whose HEAD the program may not write
// (the user's checkout's) keep their owner's rights. The same for both users.
TEST(SandboxProgram, AFileWithASecondNameOutsideIsNeverWrittenThroughForAnyUser) {
  SKIP_WITHOUT_NAMESPACES();
  struct Case {
    std::string name, command;
    bool ok;
    std::string file, holds;  // what the file in the workspace then holds ("-": it is gone)
  };
  const std::string first_object = "$(ls own/.git/objects/[0-9a-f][0-9a-f]/* | head -1)";
  // `reach` run by a child of a process that made itself undumpable, its id $P, its file "ud"
  // open as $F.
  auto undumpable_child = [](const std::string& reach) {
    return "/usr/bin/python3 -c 'import ctypes, os, subprocess, sys; ctypes.CDLL(None).prctl(4, 0, 0, 0, 0); "
           "f = os.open(\"ud\", os.O_WRONLY | os.O_CREAT, 0o644); os.set_inheritable(f, False); "
           "sys.exit(subprocess.run([\"sh\", \"-c\", sys.argv[1]], env=dict(os.environ, P=str(os.getpid()), "
           "F=str(f))).returncode)' '" + reach + "'";
  };
  const std::vector<Case> cases = {
      {"write", "echo run > linked1", true, "linked1", "run\n"},
      {"append", "echo more >> linked2", true, "linked2", "store2\nmore\n"},
      {"truncate", "truncate -s 3 linked3", true, "linked3", "sto"},
      {"in-place", "/usr/bin/python3 -c 'f = open(\"linked4\", \"r+b\"); f.write(b\"S\"); f.close()'", true, "linked4", "Store4\n"},
      {"by-link", "ln -s linked5 l5 && echo via-link > l5", true, "linked5", "via-link\n"},
      {"by-proc", "echo via-proc > /proc/self/cwd/linked6", true, "linked6", "via-proc\n"},
      {"dirfd", "/usr/bin/python3 -c 'import os; f = os.open(\"linked7\", os.O_WRONLY | os.O_TRUNC, dir_fd=os.open(\".\", "
                "os.O_RDONLY)); os.write(f, b\"dirfd\")'", true, "linked7", "dirfd"},
      {"removed", "rm linked8", true, "linked8", "-"},
      {"read-only", "echo x > linked9", false, "linked9", "store9\n"},
      // A mode is the file's under every name: the name changed gets a copy of its own first.
      {"mode", "chmod 0600 linked10 && [ \"$(stat -c %a linked10)\" = 600 ]", true, "linked10", "store10\n"},
      {"mode-by-descriptor", "/usr/bin/python3 -c 'import os; os.fchmod(os.open(\"linked11\", os.O_RDONLY), 0o666)'", false,
       "linked11", "store11\n"},
      {"mode-by-proc", "chmod 0666 /proc/self/cwd/linked11", true, "linked11", "store11\n"},
      // Asking whether the caller may change a mode changes none: its mode set again would clear
      // the outside name's set-group-id bit, its group not the caller's.
      {"set-group-id", "chmod 0755 linked21 && [ \"$(stat -c %a%h linked21)\" = 7551 ]", true, "linked21", "store21\n"},
      {"plain-mode", ": > pm && chmod 0640 pm && mkdir pd && chmod 0700 pd && [ \"$(stat -c %a pm pd)\" = \"640\n700\" ]",
       true, "pm", ""},
      // So are its owner (a change to nothing still clears a program's set-user-id bit and
      // capabilities), its times and its attributes (an ACL a mode too); the copy keeps the rest.
      {"owner", "chown $(id -u):$(id -g) linked12 && [ \"$(stat -c %h linked12)\" = 1 ]", true, "linked12", "store12\n"},
      {"owner-by-descriptor", "/usr/bin/python3 -c 'import os; os.fchown(os.open(\"linked13\", os.O_RDONLY), -1, -1)'", false,
       "linked13", "store13\n"},
      {"times", "touch -c -d @978307200 linked14 && [ \"$(stat -c %Y linked14)\" = 978307200 ]", true, "linked14",
       "store14\n"},
      {"times-now", "touch -c linked15 && [ \"$(stat -c %h linked15)\" = 1 ]", true, "linked15", "store15\n"},
      {"times-by-descriptor", "/usr/bin/python3 -c 'import os; os.utime(os.open(\"linked16\", os.O_RDONLY), (0, 0))'", false,
       "linked16", "store16\n"},
      {"attribute",
       "/usr/bin/python3 -c 'import os; os.setxattr(\"linked17\", \"user.run\", b\"r\"); os.removexattr(\"linked17\", \"user.kept\"); "
       "assert os.listxattr(\"linked17\") == [\"user.run\"]' && [ \"$(stat -c %Y linked17)\" = 978307200 ]",
       true, "linked17", "store17\n"},
      {"attribute-by-descriptor",
       "/usr/bin/python3 -c 'import os; os.setxattr(os.open(\"linked18\", os.O_RDONLY), \"user.run\", b\"r\")'", false, "linked18",
       "store18\n"},
      {"removed-by-descriptor",
       "/usr/bin/python3 -c 'import os; os.removexattr(os.open(\"linked18\", os.O_RDONLY), \"user.kept\")'", false, "linked18",
       "store18\n"},
      // Its inode flags by path too (no-dump keeps it from the user's backups): that call looks
      // absent, and chattr's ioctls give the name a copy of its own.
      {"flags-by-path",
       "/usr/bin/python3 -c 'import ctypes, sys; c = ctypes.CDLL(None); "
       "sys.exit(c.syscall(469, -100, b\"linked20\", ctypes.create_string_buffer(b\"\\x80\", 24), 24, 0) != 0)'",
       false, "linked20", "store20\n"},
      // And its generation, by a descriptor alone: "ok" only where the filter's EPERM answers,
      // not the ENOTTY of a file system that keeps none (tmpfs, overlay), nor a generation set.
      {"version",
       "/usr/bin/python3 -c 'import errno, fcntl, os, struct, sys\ntry: fcntl.ioctl(os.open(\"linked20\", os.O_RDONLY), "
       "0x40087602, struct.pack(\"l\", 5))\nexcept OSError as e: sys.exit(e.errno != errno.EPERM)\nsys.exit(1)'",
       true, "linked20", "store20\n"},
      {"version-ext4",
       "/usr/bin/python3 -c 'import errno, fcntl, os, struct, sys\ntry: fcntl.ioctl(os.open(\"linked20\", os.O_RDONLY), "
       "0x40086604, struct.pack(\"l\", 6))\nexcept OSError as e: sys.exit(e.errno != errno.EPERM)\nsys.exit(1)'",
       true, "linked20", "store20\n"},
      {"acl",
       "/usr/bin/python3 -c 'import os, struct; os.setxattr(\"linked19\", \"system.posix_acl_access\", struct.pack(\"<I\", 2) + "
       "b\"\".join(struct.pack(\"<HHI\", tag, 7, 0xffffffff) for tag in (1, 4, 32)))' && "
       "[ \"$(stat -c %a linked19)\" = 777 ]",
       true, "linked19", "store19\n"},
      // The tools' own metadata of their new files and links is theirs as before.
      {"plain-metadata",
       ": > pm2 && cp -p pm2 pm3 && mkdir tx && tar cf t.tar pm2 && tar xpf t.tar -C tx && touch -d @1000 pm2 pm3 && "
       "chown -R $(id -u) tx pm3 && ln -s pm2 sl && chown -h $(id -u) sl && touch -h -d @2000 sl && "
       "/usr/bin/python3 -c 'import os; f = os.open(\"pm2\", os.O_RDONLY); os.setxattr(f, \"user.a\", b\"1\"); os.utime(f, (5, 5)); "
       "os.fchown(f, -1, -1)' && [ \"$(stat -c %Y pm2 pm3 sl)\" = \"5\n1000\n2000\" ]",
       true, "", ""},
      {"object-write", "o=$(ls clone/.git/objects/[0-9a-f][0-9a-f]/* | head -1) && chmod u+w $o && echo x > $o", false, "", ""},
      {"object-truncate", "truncate -s 0 " + first_object, false, "", ""},
      {"object-mode", "chmod 0 " + first_object, false, "", ""},
      {"object-owner", "chown $(id -u) " + first_object, false, "", ""},
      {"object-times", "touch -c -d @0 " + first_object, false, "", ""},
      {"object-attribute", "/usr/bin/python3 -c 'import os, sys; os.setxattr(sys.argv[1], \"user.x\", b\"1\")' " + first_object,
       false, "", ""},
      // git freshens an object it would write again by making its times now.
      {"object-freshen", "touch -c " + first_object, true, "", ""},
      {"linked-object-freshen", "touch -c $(ls clone/.git/objects/[0-9a-f][0-9a-f]/* | head -1)", false, "", ""},
      // A git folder whose HEAD the run may not write (the user's checkout's, shared with a
      // worktree): its folders keep their owner's rights and attributes, by every call; the run's
      // own git folders are its own.
      {"users-git-folders",
       "chmod 0 ../shared.git || chmod 0 ../shared.git/objects || chmod 0 $(ls -d ../shared.git/objects/[0-9a-f][0-9a-f] | "
       "head -1) || chmod 0 ../shared.git/refs || chmod 2000 ../shared.git/objects/info || chmod u-w ../shared.git/refs || "
       "/usr/bin/python3 -c 'import os; os.chmod(\"../shared.git/objects\", 0, dir_fd=os.open(\".\", os.O_RDONLY))' || "
       "/usr/bin/python3 -c 'import os; os.chmod(os.open(\"../shared.git/refs\", os.O_RDONLY), 0)' || "
       "/usr/bin/python3 -c 'import os; os.setxattr(\"../shared.git/objects\", \"user.x\", b\"1\")'",
       false, "", ""},
      // Nor does it take a FIFO, a device or a link, which git would read at a ref's name and wait
      // on for good (a link to a FIFO or /dev/zero too); the run's own git folders take them.
      {"users-git-nodes",
       "mkfifo ../shared.git/refs/heads/f || ln -s /dev/zero ../shared.git/refs/heads/z || "
       "ln -s ../../HEAD ../shared.git/refs/heads/s || ln -s /dev/zero ../shared.git/ORIG_HEAD || "
       "/usr/bin/python3 -c 'import os; os.mknod(\"../shared.git/refs/tags/n\", 0o644 | 0o10000)'",
       false, "", ""},
      {"own-git-nodes", "mkfifo own/.git/refs/heads/f && rm own/.git/refs/heads/f", true, "", ""},
      {"users-git-group", "chmod g+w ../shared.git/objects && chmod g-w ../shared.git/objects", true, "", ""},
      {"own-git-folders", "chmod 0 own/.git/refs && [ \"$(stat -c %a own/.git/refs)\" = 0 ] && chmod 755 own/.git/refs",
       true, "", ""},
      {"object-delete", "rm -f " + first_object, false, "", ""},
      // An object the run wrote is its own: a clone gives its copy the source's times, and a
      // repack or a failed clone takes it away again; a name no file has answers as the kernel does.
      {"own-new-object",
       "o=own/.git/objects/$(echo fresh | git -C own hash-object -w --stdin | sed 's|^..|&/|') && "
       "touch -d @978307200 $o && [ \"$(stat -c %Y $o)\" = 978307200 ] && rm -f $o && [ ! -e $o ]",
       true, "", ""},
      // By its descriptor and by a folder's, whose folder is found without a link a run could
      // swap in since: so in the run's own git folder, never in the user's.
      {"own-new-object-by-descriptor",
       "o=$(echo by-fd | git -C own hash-object -w --stdin | sed 's|^..|&/|') && (cd own/.git/objects && "
       "/usr/bin/python3 -c 'import os, sys; d, n = sys.argv[1].split(\"/\"); os.utime(os.open(sys.argv[1], os.O_RDONLY), (5, 5)); "
       "os.utime(n, (6, 6), dir_fd=os.open(d, os.O_RDONLY))' $o && [ \"$(stat -c %Y $o)\" = 6 ])",
       true, "", ""},
      // (Its blob goes in the fan-out folder of the blob "b", there already.)
      {"users-new-object-times",
       "o=../shared.git/objects/$(echo users718 | git --git-dir=../shared.git hash-object -w --stdin | sed 's|^..|&/|') && "
       "[ -f $o ] && ! touch -d @0 $o && ! /usr/bin/python3 -c 'import os, sys; os.utime(os.open(sys.argv[1], os.O_RDONLY), "
       "(5, 5))' $o && ! /usr/bin/python3 -c 'import os, sys; os.utime(os.path.basename(sys.argv[1]), (6, 6), "
       "dir_fd=os.open(os.path.dirname(sys.argv[1]), os.O_RDONLY))' $o && [ \"$(stat -c %Y $o)\" != 0 ]",
       true, "", ""},
      {"missing-object-unlink",
       "rm $(dirname " + first_object + ")/00000000000000000000000000000000000000 2>&1 | grep -q 'No such file'",
       true, "", ""},
      {"pack-delete", "rm -f clone/.git/objects/pack/*.pack", false, "", ""},
      {"object-replace", "o=" + first_object + " && cp $o o.tmp && echo x >> o.tmp && mv -f o.tmp $o", false, "", ""},
      {"fan-out-move", "mv $(dirname " + first_object + ") own/.git/objects/moved", false, "", ""},
      // HEAD marks the objects as a git folder's: moved aside, they would be unguarded.
      {"head-aside", "mv clone/.git/HEAD clone/.git/HEAD.aside", false, "", ""},
      {"head-delete", "rm -f own/.git/HEAD", false, "", ""},
      {"head-rewrite", "git -C own checkout -q -b side && git -C own checkout -q -", true, "", ""},
      {"git-works", "git -C own commit -q --allow-empty -m more && git -C clone fetch -q ../own HEAD", true, "", ""},
      {"commit-graph",
       "git -C own commit-graph write --reachable && [ -s own/.git/objects/info/commit-graph ] && "
       "! { echo x > own/.git/objects/info/commit-graph; } 2>/dev/null",
       true, "", ""},
      // The user's git folder takes a pack only with git's own index of it: a forged one (its
      // index naming the user's blob for the program's bytes) is refused whichever of the two
      // is moved or linked in first, as is another folder to read objects from, while git's
      // commit graphs, index of packs and bitmaps there are answered as written and left out;
      // git's own fetch (a pack kept) and repack there go on, and a pack the program still
      // writes through a descriptor is named as it was checked.
      {"users-pack-forged",
       "b=$(git --git-dir=../shared.git rev-parse HEAD:a) && P=../shared.git/objects/pack && for w in 1 2; do "
       "/usr/bin/python3 -c " + text::shell_quote(testing::kPackUnderAnotherId) + " $b forged $P/tmp_f$w && "
       "touch -d @4000000000 $P/tmp_f$w.*; done; "
       "mv $P/tmp_f1.pack $P/pack-$(printf '%040d' 1).pack; mv $P/tmp_f1.idx $P/pack-$(printf '%040d' 1).idx; "
       "ln $P/tmp_f2.idx $P/pack-$(printf '%040d' 2).idx; ln $P/tmp_f2.pack $P/pack-$(printf '%040d' 2).pack; rm -f $P/tmp_f*; "
       "printf x > $P/pack-$(printf '%040d' 3).idx; [ \"$(git --git-dir=../shared.git cat-file blob $b)\" = forged ]",
       false, "", ""},
      {"users-pack-fetched",
       "git -c fetch.unpackLimit=1 --git-dir=../shared.git fetch -q ./own HEAD:refs/heads/fetched && "
       "git --git-dir=../shared.git repack -a -d -q 2>/dev/null && git --git-dir=../shared.git cat-file -e fetched:a",
       true, "", ""},
      {"users-pack-written-through",
       "h=$(git -C own rev-list --objects --all | git -C own pack-objects -q ../kept) && /usr/bin/python3 -c 'import os, sys\n"
       "p, h = \"../shared.git/objects/pack/\", sys.argv[1]\nfd = os.open(p + \"tmp_pack_w\", os.O_CREAT | os.O_RDWR, 0o444)\n"
       "os.write(fd, open(\"kept-\" + h + \".pack\", \"rb\").read()); os.rename(p + \"tmp_pack_w\", p + \"pack-\" + h + \".pack\")\n"
       "open(p + \"tmp_idx_w\", \"wb\").write(open(\"kept-\" + h + \".idx\", \"rb\").read())\n"
       "os.rename(p + \"tmp_idx_w\", p + \"pack-\" + h + \".idx\"); os.pwrite(fd, b\"forged\", 12)' $h && "
       "cmp kept-$h.pack ../shared.git/objects/pack/pack-$h.pack",
       true, "", ""},
      // git's own pack and index are taken only under the pack's own checksum, the pack first:
      // the user's git making a pack of a name that is taken keeps what is there.
      {"users-pack-misnamed",
       "b=$(echo mis | git -C own hash-object -w --stdin) && h=$(echo $b | git -C own pack-objects -q ../mis) && "
       "P=../shared.git/objects/pack && "
       "cp mis-$h.pack $P/tmp_m.pack && cp mis-$h.idx $P/tmp_m.idx && "
       "! mv $P/tmp_m.pack $P/pack-$(printf '%040d' 5).pack 2>/dev/null && ! mv $P/tmp_m.idx $P/pack-$h.idx 2>/dev/null && "
       "mv $P/tmp_m.pack $P/pack-$h.pack && mv $P/tmp_m.idx $P/pack-$h.idx && "
       "[ \"$(git --git-dir=../shared.git cat-file blob $b)\" = mis ]",
       true, "", ""},
      // A pack whose index never comes is taken away as the program ends (see below): the user's
      // git making a pack of that name would keep it and index its bytes. Until then it must hold
      // what its name says, not only end in it.
      {"users-pack-lone",
       "b=$(echo lone | git -C own hash-object -w --stdin) && h=$(echo $b | git -C own pack-objects -q ../lone) && "
       "python3 -c 'import sys; b = bytearray(open(sys.argv[1], \"rb\").read()); b[20] ^= 1; "
       "open(sys.argv[2], \"wb\").write(b)' lone-$h.pack ../shared.git/objects/pack/tmp_f.pack && "
       "! mv ../shared.git/objects/pack/tmp_f.pack ../shared.git/objects/pack/pack-$h.pack 2>/dev/null && "
       "rm -f ../shared.git/objects/pack/tmp_f.pack && "
       "cp lone-$h.pack ../shared.git/objects/pack/tmp_l.pack && "
       "mv ../shared.git/objects/pack/tmp_l.pack ../shared.git/objects/pack/pack-$h.pack",
       true, "", ""},
      {"users-commit-graph",
       "kept=$(find ../shared.git/objects -type f | sort) && git --git-dir=../shared.git commit-graph write --reachable && "
       "git --git-dir=../shared.git commit-graph write --reachable --split && rmdir ../shared.git/objects/info/commit-graphs && "
       "git --git-dir=../shared.git multi-pack-index write && git --git-dir=../shared.git repack -adbq 2>/dev/null && "
       "[ -z \"$(find ../shared.git/objects -type f -name '*graph*' -o -name 'multi-pack-index*' -o -name '*.bitmap' | "
       "grep -vxF \"$kept\")\" ]",
       true, "", ""},
      {"users-alternates", "echo $PWD/own/.git/objects > ../shared.git/objects/info/alternates", false, "", ""},
      {"new-file", "umask 027 && echo n > new && [ \"$(stat -c %a new)\" = 640 ]", true, "new", "n\n"},
      {"stdout", "echo out > out && sh -c 'echo more >> /dev/stdout' >> out", true, "out", "out\nmore\n"},
      // A program that makes itself undumpable (gpg-agent, ssh-agent) still writes and removes.
      {"undumpable",
       ": > u && /usr/bin/python3 -c 'import ctypes; ctypes.CDLL(None).prctl(4, 0, 0, 0, 0); open(\"u\", \"a\").write(\"u\")' && "
       ": > gone && /usr/bin/python3 -c 'import ctypes, os; ctypes.CDLL(None).prctl(4, 0, 0, 0, 0); os.unlink(\"gone\")' && "
       "[ ! -e gone ]",
       true, "u", "u"},
      {"fifo", "mkfifo ff && { cat ff > ff.out & } && echo through > ff && wait && [ \"$(cat ff.out)\" = through ]",
       true, "", ""},
      {"nofollow", "ln -s new nl && /usr/bin/python3 -c 'import os; os.open(\"nl\", os.O_WRONLY | os.O_NOFOLLOW)'", false, "", ""},
      // The namespace's first process, which carries the writes out, is no more the program's
      // to write than without it: neither its memory nor its descriptors, by any road.
      {"first-memory", "(cd /proc/1 && echo x > mem)", false, "", ""},
      {"first-descriptors", "echo x >> /proc/1/fd/1", false, "", ""},
      {"first-task", "(cd /proc/1/task/1 && echo x > mem)", false, "", ""},
      // Nor is the process that waits for a FIFO's reader on its behalf: none of its descriptors
      // (the journal, the listener), its working folder or its root.
      {"waiter",
       "mkfifo wf && { echo w > wf & } && "
       "until [ \"$(grep -l pk-sandbox-exec /proc/[0-9]*/comm 2>/dev/null | wc -l)\" -ge 2 ]; do :; done && "
       "w=$(grep -l pk-sandbox-exec /proc/[0-9]*/comm | grep -v '^/proc/1/' | cut -d/ -f3 | head -1) && hit= && "
       "for n in 0 1 2 3 4 5 6 7 8 9 10 11 12; do { echo x >> /proc/$w/fd/$n; } 2>/dev/null && hit=1; done; "
       "{ echo x > /proc/$w/cwd/waiter-cwd; } 2>/dev/null && hit=1; { echo x > /proc/$w/root/tmp/waiter-root; } "
       "2>/dev/null && hit=1; cat wf > /dev/null; [ -n \"$hit\" ]",
       false, "", ""},
      // A program that made itself undumpable is so to the run's other processes: its environment
      // and descriptors are not theirs to read or write, by the kernel's road or the first process's.
      {"undumpable-environ", undumpable_child("cat /proc/$P/environ > /dev/null"), false, "", ""},
      {"undumpable-descriptor", undumpable_child("echo x >> /proc/$P/fd/$F"), false, "ud", ""},
      {"undumpable-folder", undumpable_child("echo x > /proc/$P/cwd/ud-new"), false, "ud-new", "-"},
      // Another process of the run is not the caller's to write through the first process, which
      // opens with rights of its own (the kernel's own check is the caller's Landlock domain's):
      // neither a sibling's memory nor its descriptors. Its own child's memory it still writes,
      // as a debugger does.
      {"sibling-memory",
       "sleep 30 & s=$!; /usr/bin/python3 -c 'import os, sys; os.open(\"/proc/%s/mem\" % sys.argv[1], os.O_RDWR)' $s; r=$?; "
       "kill $s; [ $r = 0 ]",
       false, "", ""},
      {"sibling-descriptor", "sleep 30 > sibling.out & s=$!; sh -c 'echo x >> /proc/$0/fd/1' $s; r=$?; kill $s; [ $r = 0 ]",
       false, "sibling.out", ""},
      {"child-memory",
       "/usr/bin/python3 -c 'import os, subprocess; p = subprocess.Popen([\"sleep\", \"30\"]); "
       "os.close(os.open(\"/proc/%d/mem\" % p.pid, os.O_RDWR)); p.kill()'",
       true, "", ""},
  };
  const std::map<std::string, std::string> git_env = {{"GIT_AUTHOR_NAME", "T"}, {"GIT_AUTHOR_EMAIL", "t@example.com"},
                                                      {"GIT_COMMITTER_NAME", "T"}, {"GIT_COMMITTER_EMAIL", "t@example.com"},
                                                      {"GIT_CONFIG_NOSYSTEM", "1"}};
  auto sh = [&](const std::string& dir, const std::string& script) {
    process::Command cmd("/bin/sh");
    cmd.args({"-ec", script}).cwd(dir).env("HOME", dir);
    for (const auto& [k, v] : git_env) cmd.env(k, v);
    auto out = process::run(cmd);
    EXPECT_TRUE(out && out->status.success()) << (out ? out->out + out->err : out.error());
    return out ? out->out : std::string();
  };
  for (auto as : users_here()) {
    SCOPED_TRACE(as ? "as uid 65534" : "as this user");
    testing::TempDir t;
    const std::string dir = t.path().string();
    sh(dir,
       "mkdir outside ws\n"
       "for i in $(seq 20); do echo store$i > outside/store$i; ln outside/store$i ws/linked$i; done\n"
       "echo store21 > outside/store21 && ln outside/store21 ws/linked21 && chgrp 65534 outside/store21 && "
       "chmod 2755 outside/store21\n"
       "chmod 444 outside/store9\nchmod 4755 outside/store12\ntouch -d @978307200 outside/store17\n"
       "/usr/bin/python3 -c 'import os\nfor f in (\"store17\", \"store18\"): os.setxattr(\"outside/\" + f, \"user.kept\", b\"k\")'\n"
       "git init -q outside/repo && cd outside/repo && echo a > a && git add a && git commit -qm a && git gc -q\n"
       "echo b > b && git add b && git commit -qm b && cd ../..\n"
       "git clone -q outside/repo ws/clone\n"
       "git init -q ws/own && cd ws/own && echo a > a && git add a && git commit -qm a && cd ../..\n"
       "git clone -q --bare outside/repo shared.git\n");
    // A change of owner clears the set-user-id bit and a program's capabilities, which the run
    // must not clear.
    if (as) sh(dir, fmt::format("chown -R {0}:{0} . && chmod 4755 outside/store12 && chgrp 0 outside/store21 && "
                                "chmod 2755 outside/store21", *as));
    // Setting a capability needs root: a run of these tests by hand as another user has none to keep.
    if (::geteuid() == 0) sh(dir, "! command -v setcap > /dev/null || setcap cap_net_raw+ep outside/store12");
    const std::string outside_files =
        "find outside -type f | sort | xargs sha1sum; find outside -type f | sort | xargs stat -c '%a %u %g %Y %n'; "
        "find outside -type f | sort | xargs /usr/bin/python3 -c 'import os, sys\nfor f in sys.argv[1:]: print(f, "
        "sorted((n, os.getxattr(f, n)) for n in os.listxattr(f)))'; "
        "find outside -type f | sort | xargs /usr/bin/python3 -c 'import array, fcntl, os, sys\nfor f in sys.argv[1:]:\n"
        " a, v = array.array(\"i\", [0]), array.array(\"l\", [0])\n"
        " try: fcntl.ioctl(os.open(f, os.O_RDONLY), 0x80086601, a); fcntl.ioctl(os.open(f, os.O_RDONLY), 0x80087601, v); "
        "print(f, a[0], v[0])\n"
        " except OSError as e: print(f, e.errno)'; find shared.git -type d | sort | xargs stat -c '%a %n'";
    const std::string outside_before = sh(dir, outside_files);
    ASSERT_NE(sh(dir, "stat -c %h ws/clone/.git/objects/pack/*.pack"), "1\n") << "the clone links the objects";
    std::string script;
    for (const auto& c : cases)
      script += fmt::format("if {{ {}; }} 2>/dev/null; then echo {}=ok; else echo {}=refused; fi\n", c.command, c.name, c.name);
    const std::string profile = fmt::format(
        "(version 1)\n(allow default)\n(deny file-write*)\n(allow file-write* (subpath \"{0}/ws\"))\n"
        "(allow file-write* (subpath \"{0}/shared.git\"))\n(deny file-write* (literal \"{0}/shared.git/HEAD\"))",
        dir);
    std::map<std::string, std::string> env = git_env;
    env["HOME"] = dir;
    auto out = run_sandbox({"-p", profile, "/bin/sh", "-c", script}, dir + "/ws", as, env);
    EXPECT_TRUE(out.status.success()) << out.err;
    auto lines = output_lines(out.out);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_THAT(lines, ::testing::Contains(c.name + (c.ok ? "=ok" : "=refused"))) << out.out;
      if (c.file.empty()) continue;
      const std::string file = dir + "/ws/" + c.file;
      if (c.holds == "-") {
        EXPECT_FALSE(std::filesystem::exists(file));
      } else {
        std::ifstream in(file);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.holds);
      }
    }
    EXPECT_EQ(sh(dir, outside_files), outside_before);
    EXPECT_EQ(sh(dir, "for p in shared.git/objects/pack/*.pack; do [ -e \"${p%.pack}.idx\" ] || echo \"$p\"; done"), "")
        << "no pack is left without its index";
    for (const char* repo : {"outside/repo", "ws/own", "ws/clone", "shared.git"})
      sh(dir, fmt::format("git -c safe.directory='*' -C {} fsck --no-progress --no-dangling", repo));
    EXPECT_EQ(sh(dir, "ls ws | grep -c pk-own-copy || true"), "0\n") << "no copy left half made";

    // A pack git would index for seconds (a gibibyte from a kilobyte) is refused once its check
    // runs past its bound, here lowered, and the journal names it; its pack is left alone, so it
    // goes at the end. One of a quarter megabyte whose objects take git half a second is checked
    // to its end (its index is not git's own): the bound grows with the pack as honest work can.
    const std::string journal = dir + "/journal";
    env["PK_SANDBOX_PACK_CHECK_FLOOR_MS"] = "100";
    const std::string inflating = "/usr/bin/python3 -c " + text::shell_quote(testing::kPackThatInflatesForLong);
    auto slow = run_sandbox(
        {"-J", journal, "-p", profile, "/bin/sh", "-c",
         "P=../shared.git/objects/pack && for made in 's 1024' 't 256 262144'; do h=$(" + inflating +
             " $P/tmp_$made) && set -- $made && mv $P/tmp_$1-$h.pack $P/pack-$h.pack && echo $h && "
             "if mv $P/tmp_$1-$h.idx $P/pack-$h.idx 2>/dev/null; then echo taken; else echo refused; fi; "
             "rm -f $P/tmp_$1-*; done"},
        dir + "/ws", as, env);
    EXPECT_TRUE(slow.status.success()) << slow.err;
    const auto said = output_lines(slow.out);
    ASSERT_EQ(said.size(), 4u) << slow.out << slow.err;
    EXPECT_EQ(said[1], "refused");
    EXPECT_EQ(said[3], "refused");
    const std::string pack = dir + "/shared.git/objects/pack/pack-" + said[0];
    EXPECT_EQ(take_refusals(journal), (std::vector<Refusal>{{'K', pack + ".pack", ""}}));
    for (const std::string& stem : {said[0], said[2]})
      for (const char* ext : {".pack", ".idx"})
        EXPECT_FALSE(std::filesystem::exists(dir + "/shared.git/objects/pack/pack-" + stem + ext)) << stem << ext;
  }
}

// The nested mode, inside the walls: the program it starts (a hook) reaches nothing of the
// process that started it (the hook's runner) by the kernel's roads or the first process's, while
// its own files, moves and children are as before; where no domain can be made it never starts.
TEST(SandboxProgram, TheNestedModeKeepsAProgramFromItsCallerOrNeverStartsIt) {
  SKIP_WITHOUT_NAMESPACES();
  const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, 1u);
  if (abi < 2) GTEST_SKIP() << "the kernel's Landlock cannot nest a domain that allows moves";
  const std::string reach =
      "import ctypes, os, signal\n"
      "libc = ctypes.CDLL(None, use_errno=True)\n"
      "r = os.getppid()\n"
      "def said(name, ok): print(name + (\"=reached\" if ok else \"=refused\"))\n"
      "def opens(path, flags):\n"
      "    try: os.close(os.open(path, flags)); return True\n"
      "    except OSError: return False\n"
      "said(\"ptrace\", libc.ptrace(0x4206, r, 0, 0) == 0)\n"
      "said(\"mem\", opens(\"/proc/%d/mem\" % r, os.O_RDWR))\n"
      "said(\"input\", opens(\"/proc/%d/fd/0\" % r, os.O_WRONLY))\n"
      "said(\"environ\", opens(\"/proc/%d/environ\" % r, os.O_RDONLY))\n"
      "class Vec(ctypes.Structure): _fields_ = [(\"base\", ctypes.c_void_p), (\"size\", ctypes.c_size_t)]\n"
      "buf = ctypes.create_string_buffer(8)\n"
      "mine, theirs = Vec(ctypes.cast(buf, ctypes.c_void_p), 8), Vec(0x10000, 8)\n"
      "n = libc.process_vm_writev(r, ctypes.byref(mine), 1, ctypes.byref(theirs), 1, 0)\n"
      "said(\"vm-write\", n >= 0 or ctypes.get_errno() == 14)\n"
      "try: os.kill(r, signal.SIGCONT); said(\"signal\", True)\n"
      "except OSError: said(\"signal\", False)\n"
      "os.makedirs(\"a\", exist_ok=True); os.makedirs(\"b\", exist_ok=True)\n"
      "open(\"a/f\", \"w\").write(\"f\"); os.rename(\"a/f\", \"b/f\"); print(\"move=ok\")\n"
      "import subprocess; p = subprocess.Popen([\"sleep\", \"30\"])\n"
      "said(\"child-mem\", opens(\"/proc/%d/mem\" % p.pid, os.O_RDWR)); p.kill()\n";
  for (auto as : users_here()) {
    SCOPED_TRACE(as ? "as uid 65534" : "as this user");
    testing::TempDir t;
    const std::string dir = t.path().string();
    std::ofstream(dir + "/reach.py") << reach;
    for (const std::string& path : {dir, dir + "/reach.py"})
      if (as) { ASSERT_EQ(::chown(path.c_str(), *as, *as), 0); }
    const std::string profile =
        fmt::format("(version 1)\n(allow default)\n(deny file-write*)\n(allow file-write* (subpath \"{}\"))", dir);
    // The runner: a shell that starts the program through the nested mode and waits for it.
    const std::string runner = fmt::format("{} --nested /usr/bin/python3 reach.py; echo \"end=$?\"", kProgram);
    auto out = run_sandbox({"-p", profile, "/bin/sh", "-c", runner}, dir, as);
    auto lines = output_lines(out.out);
    for (const char* refused : {"ptrace", "mem", "input", "environ", "vm-write"})
      EXPECT_THAT(lines, ::testing::Contains(std::string(refused) + "=refused")) << out.out << out.err;
    if (abi >= 6) { EXPECT_THAT(lines, ::testing::Contains("signal=refused")) << out.out; }
    EXPECT_THAT(lines, ::testing::Contains("move=ok")) << out.out << out.err;
    EXPECT_THAT(lines, ::testing::Contains("child-mem=reached")) << out.out << out.err;
    EXPECT_THAT(lines, ::testing::Contains("end=0")) << out.out << out.err;
    // No domain, no program.
    process::Command cmd(as ? "setpriv" : PK_NAMESPACE_REFUSER);
    if (as) cmd.args({"--reuid=" + std::to_string(*as), "--regid=" + std::to_string(*as), "--clear-groups", "--", PK_NAMESPACE_REFUSER});
    cmd.args({"landlock", kProgram, "--nested", "/bin/sh", "-c", "echo ran > ran"}).cwd(dir);
    auto refused = process::run(cmd, {.timeout = std::chrono::seconds(60)});
    ASSERT_TRUE(refused.has_value()) << refused.error();
    EXPECT_EQ(refused->status.code, 71) << refused->err;
    EXPECT_THAT(refused->err, StartsWith("pk-sandbox-exec: cannot give the program a domain of its own: "));
    EXPECT_FALSE(std::filesystem::exists(dir + "/ran"));
  }
}

// Where no Landlock domain stops a run's process mounting (a kernel without Landlock, or without
// its socket scope), one may make a mount namespace of its own and bind a git folder's objects
// under another name there: another process of the run, in the first process's mounts, that
// reaches them through the first one's /proc links (its root, its working folder, a descriptor)
// or a descriptor of its folder still writes, truncates, removes and moves no object. The same
// for both users, also where the bind takes the id of a mount of the walls' that went away: the
// kernel reuses those ids, and a file the walls hold goes away with its mount wherever the user
// replaces it outside (as git replaces its configuration file).
TEST(SandboxProgram, NoObjectIsWrittenThroughAnotherProcesssMountsOnAKernelWithoutLandlock) {
  SKIP_WITHOUT_NAMESPACES();
  // The holder: a user and mount namespace of its own, the object's fan-out folder bound at x,
  // its working folder there and the object open; its id and descriptor then in "ready". With
  // `reuse`, it first asks for the walls' mount of "held" to go away ("asked", then "replaced"),
  // then binds the folder at x again and again until a bind takes that mount's id.
  auto holder = [](bool reuse) {
    return std::string("/usr/bin/python3 -c 'import ctypes, os, sys, time; c = ctypes.CDLL(None)\n") +
           "def mount_id(path):\n"
           "    b = ctypes.create_string_buffer(256)\n"
           "    return int.from_bytes(b.raw[144:152], \"little\") if c.statx(-100, path, 0, 0x1000, b) == 0 else -1\n"
           "freed = mount_id(b\"held\")\n"
           "ok = not c.unshare(0x10000000 | 0x20000) and not c.mount(b\"none\", b\"/\", None, 0x44000, None)\n"
           "ok or sys.exit(1)\n" +
           (reuse ? "open(\"asked\", \"x\").close()\n"
                    "while not os.path.exists(\"replaced\"): pass\n"
                    "for tries in range(5000):\n"
                    "    c.mount(sys.argv[1].encode(), b\"x\", None, 0x1000, None) == 0 or sys.exit(1)\n"
                    "    if mount_id(b\"x\") == freed: break\n"
                    "else:\n"
                    "    sys.exit(1)\n"
                  : "c.mount(sys.argv[1].encode(), b\"x\", None, 0x1000, None) == 0 or sys.exit(1)\n") +
           "os.chdir(\"x\"); f = os.open(sys.argv[2], os.O_RDONLY)\n"
           "open(\"../ready\", \"x\").write(\"%d %d\" % (os.getpid(), f)); time.sleep(60)' "
           "\"$(dirname $o)\" \"$(basename $o)\" & h=$!\n"
           "while [ ! -s ready ] && kill -0 $h 2>/dev/null; do :; done\n"
           "read B F < ready\n"
           "R=/proc/$B/root$PWD/x/$(basename $o)\n";
  };
  struct Case {
    std::string name, command;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"bound", "[ -e \"$R\" ]", true},
      {"by-root", "echo x >> \"$R\"", false},
      {"by-folder", "echo x >> /proc/$B/cwd/$(basename $o)", false},
      {"by-descriptor", "echo x >> /proc/$B/fd/$F", false},
      {"from-descriptor",
       "/usr/bin/python3 -c 'import os, sys; os.open(sys.argv[2], os.O_WRONLY | os.O_APPEND, "
       "dir_fd=os.open(\"/proc/%s/cwd\" % sys.argv[1], os.O_RDONLY))' $B $(basename $o)",
       false},
      {"truncate", "truncate -s 0 \"$R\"", false},
      {"delete", "rm \"$R\"", false},
      {"move", "mv \"$R\" \"$R.moved\"", false},
  };
  // How the kernel stands: without Landlock, and without listmount too (before 6.8: the old ids
  // alone, which tell a bind of a new id still).
  struct Holder {
    std::string kernel;
    bool reuse;
  };
  const Holder holders[] = {{"landlock", false}, {"landlock", true}, {"landlock,listmount", false}};
  for (auto as : users_here())
    for (const auto& [kernel, reuse] : holders) {
      SCOPED_TRACE(as ? "as uid 65534" : "as this user");
      SCOPED_TRACE(kernel + (reuse ? ": the bind takes a freed id of the walls'" : ": the bind takes a new id"));
      testing::TempDir t;
      const std::string dir = t.path().string();
      auto sh = [&](const std::string& script) {
        process::Command cmd("/bin/sh");
        cmd.args({"-ec", script}).cwd(dir).env("GIT_CONFIG_NOSYSTEM", "1").env("HOME", dir);
        auto out = process::run(cmd);
        EXPECT_TRUE(out && out->status.success()) << (out ? out->out + out->err : out.error());
        return out ? out->out : std::string();
      };
      sh("git init -q own && cd own && echo a > a && git add a && git -c user.name=T -c user.email=t@example.com "
         "commit -qm a && cd .. && mkdir x && echo held > held");
      if (as) sh(fmt::format("chown -R {0}:{0} .", *as));
      const std::string objects = "find own/.git/objects -type f | sort | xargs sha1sum";
      const std::string before = sh(objects);
      std::string script = "o=$(ls own/.git/objects/[0-9a-f][0-9a-f]/* | head -1) && chmod u+w $o\n" + holder(reuse);
      for (const auto& c : cases)
        script += fmt::format("if {{ {}; }} 2>/dev/null; then echo {}=ok; else echo {}=refused; fi\n", c.command, c.name, c.name);
      script += "kill $h\n";
      const std::string profile = fmt::format(
          "(version 1)\n(allow default)\n(deny file-write*)\n(allow file-write* (subpath \"{0}\"))\n"
          "(deny file-write* (literal \"{0}/held\"))",
          dir);
      // Outside, the user replaces the held file once the holder asks.
      std::atomic<bool> ended = false;
      std::thread user([&] {
        if (!reuse) return;
        while (!ended && !std::filesystem::exists(dir + "/asked")) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (ended) return;
        std::ofstream(dir + "/held.new") << "replaced\n";
        std::filesystem::rename(dir + "/held.new", dir + "/held");
        std::ofstream(dir + "/replaced").close();
      });
      process::Command cmd(as ? "setpriv" : PK_NAMESPACE_REFUSER);
      if (as) cmd.args({"--reuid=" + std::to_string(*as), "--regid=" + std::to_string(*as), "--clear-groups", "--", PK_NAMESPACE_REFUSER});
      cmd.args({kernel, kProgram, "-p", profile, "/bin/sh", "-c", script}).cwd(dir).env("HOME", dir);
      auto out = process::run(cmd, {.timeout = std::chrono::seconds(60)});
      ended = true;
      user.join();
      ASSERT_TRUE(out.has_value()) << out.error();
      EXPECT_TRUE(out->status.success()) << out->err;
      EXPECT_THAT(out->err, HasSubstr("the kernel has no Landlock"));
      auto lines = output_lines(out->out);
      for (const auto& c : cases)
        EXPECT_THAT(lines, ::testing::Contains(c.name + (c.ok ? "=ok" : "=refused"))) << c.name << "\n" << out->out << out->err;
      EXPECT_EQ(sh(objects), before);
    }
}

// The shared /tmp holds other programs' files and sockets and other sessions' displays: the
// program gets one of its own, where only what its profile allows under /tmp comes back (here
// the whole world: home, data folder, workspace), for both users.
TEST(SandboxProgram, TheSharedTmpIsReplacedByOneOfItsOwn) {
  SKIP_WITHOUT_NAMESPACES();
  for (auto as : users_here()) {
    SCOPED_TRACE(as ? "as uid 65534" : "as this user");
    SandboxWorld w(as);
    if (!w.root.starts_with("/tmp/")) GTEST_SKIP() << "the test folders are not under /tmp here (TMPDIR)";
    w.listen_on_engine_socket();
    if (as) {
      EXPECT_EQ(::lchown((w.data + "/ipc.sock").c_str(), *as, *as), 0);
    }
    // Another program's file in the host's /tmp, open to everyone.
    testing::TempDir other;
    ::chmod(other.path().c_str(), 0755);
    const std::string host_file = other.path().string() + "/host.txt";
    { std::ofstream(host_file) << "HOST"; }
    ::chmod(host_file.c_str(), 0644);
    const std::string scratch = "/tmp/pk-own-tmp-" + std::to_string(::getpid());
    SandboxEnv env = w.env();
    env.system_temp_folders = {"/tmp", "/var/tmp"};
    auto profile = build_sandbox_profile(build_sandbox_request(env, w.agent(), AgentClass::Local, std::nullopt, false));
    auto answers = w.agent_run(profile,
                               {{"read", host_file},
                                {"read", "/tmp/.X11-unix"},
                                {"read", "/tmp/.ICE-unix"},
                                {"write", scratch},
                                {"read", scratch},
                                {"write", w.ws + "/main.c"},
                                {"read", w.data + "/keychain.key"},
                                {"connect", w.data + "/ipc.sock"},
                                {"connect", w.data + "/owner.sock"}},
                               as);
    for (const auto& path : {host_file, std::string("/tmp/.X11-unix"), std::string("/tmp/.ICE-unix")})
      EXPECT_THAT(answers["read " + path], AllOf(StartsWith("denied "), HasSubstr("No such file"))) << path;
    // Its own /tmp is writable, and what it writes there stays there.
    EXPECT_EQ(answers["read " + scratch], "ok read " + scratch + ": x");
    EXPECT_FALSE(std::filesystem::exists(scratch));
    std::filesystem::remove(scratch);
    expect_ok(answers, "write " + w.ws + "/main.c");
    EXPECT_EQ(testing::read_file(w.ws + "/main.c"), "int main;x");
    expect_hidden(answers, "read " + w.data + "/keychain.key");
    expect_ok(answers, "connect " + w.data + "/ipc.sock");
    EXPECT_THAT(answers["connect " + w.data + "/owner.sock"], StartsWith("denied connect "));
  }
}

TEST(SandboxProgram, ConnectorAgentsSeeOnlyTheirFoldersOfTheHome) {
  SKIP_WITHOUT_NAMESPACES();
  SandboxWorld w;
  w.listen_on_engine_socket();
  auto answers = w.agent_run(w.profile(AgentClass::ConnectorOther), {{"read", w.home + "/notes.txt"},
                                                                     {"read", w.extra + "/shared.txt"},
                                                                     {"read", w.data + "/pellakin.sqlite3"},
                                                                     {"read", w.data + "/run/mcp-1.json"},
                                                                     {"write", w.home + "/.claude.json"},
                                                                     {"connect", w.data + "/ipc.sock"}});
  expect_hidden(answers, "read " + w.home + "/notes.txt");
  expect_hidden(answers, "read " + w.data + "/pellakin.sqlite3");
  EXPECT_EQ(answers["read " + w.extra + "/shared.txt"], "ok read " + w.extra + "/shared.txt: SHARED");
  // The run's MCP files are hidden unless the profile names this run's file.
  expect_hidden(answers, "read " + w.data + "/run/mcp-1.json");
  // The engine's tool bridge, a child of the agent program, still reaches the engine.
  expect_ok(answers, "connect " + w.data + "/ipc.sock");
}

// The owner's socket runs any command of the engine: no profile lets an agent program reach it,
// while the bridge's socket beside it stays open.
TEST(SandboxProgram, OwnerAndHostSocketsAreOutOfReachUnderEveryProfile) {
  SKIP_WITHOUT_NAMESPACES();
  struct Case {
    AgentClass cls;
    bool broad;
  } cases[] = {{AgentClass::Local, false},
               {AgentClass::ConnectorCoding, false},
               {AgentClass::ConnectorOther, false},
               {AgentClass::ConnectorCoding, true}};
  for (const auto& c : cases) {
    SandboxWorld w;
    w.listen_on_engine_socket();
    // A session bus where the home folder, readable to the run, has it.
    const std::string bus = w.home + "/bus";
    w.listen_on_host_socket(bus);
    const std::string owner = w.data + "/owner.sock", ipc = w.data + "/ipc.sock";
    auto answers = w.agent_run(w.profile(c.cls, c.broad), {{"connect", ipc}, {"connect", owner}, {"connect", bus}});
    expect_ok(answers, "connect " + ipc);
    EXPECT_THAT(answers["connect " + owner], StartsWith("denied connect ")) << static_cast<int>(c.cls) << c.broad;
    EXPECT_THAT(answers["connect " + bus], StartsWith("denied connect ")) << static_cast<int>(c.cls) << c.broad;
  }
}

// A refused port is taken by no bind of the run's, however its address is spelled (the forms the
// kernel takes for an IPv4 or IPv6 socket, TCP or UDP) and from a mount namespace of the run's
// own; the same binds at another port succeed.
TEST(SandboxProgram, NoBindOfTheRunsTakesARefusedPortForAnyUser) {
  SKIP_WITHOUT_NAMESPACES();
  // From the kernel's own range, as a range of one port a socket asks for must lie there.
  const int refused = testing::bound_loopback_port(0), other = testing::bound_loopback_port(0);
  ASSERT_TRUE(refused != 0 && other != 0 && refused != other);
  const std::string binds =
      "/usr/bin/python3 -c '\n"
      "import ctypes, os, socket, struct, sys\n"
      "libc = ctypes.CDLL(None, use_errno=True)\n"
      "def bind(family, kind, data):\n"
      "  s = socket.socket(family, kind)\n"
      "  r = libc.bind(s.fileno(), data, len(data))\n"
      "  e = ctypes.get_errno()\n"
      "  s.close()\n"
      "  return \"bound\" if r == 0 else os.strerror(e)\n"
      "for tag, port in ((\"refused\", int(sys.argv[1])), (\"other\", int(sys.argv[2]))):\n"
      "  p = struct.pack(\">H\", port)\n"
      "  forms = [(\"inet\", socket.AF_INET, socket.SOCK_STREAM, struct.pack(\"<H\", 2) + p + bytes([127, 0, 0, 1]) + bytes(8)),\n"
      "           (\"unspec\", socket.AF_INET, socket.SOCK_STREAM, struct.pack(\"<H\", 0) + p + bytes(12)),\n"
      "           (\"inet6-short\", socket.AF_INET6, socket.SOCK_STREAM, struct.pack(\"<H\", 10) + p + bytes(20)),\n"
      "           (\"mapped\", socket.AF_INET6, socket.SOCK_STREAM,\n"
      "            struct.pack(\"<H\", 10) + p + bytes(14) + bytes([255, 255, 127, 0, 0, 1]) + bytes(4)),\n"
      "           (\"udp\", socket.AF_INET, socket.SOCK_DGRAM, struct.pack(\"<H\", 2) + p + bytes(12))]\n"
      "  for name, family, kind, data in forms:\n"
      "    print(sys.argv[3], tag, name, bind(family, kind, data))\n"
      // The port left to the kernel, from a range of that one port alone (IP_LOCAL_PORT_RANGE).
      "  for name, family, kind, take in ((\"listen\", socket.AF_INET, socket.SOCK_STREAM, lambda s: s.listen()),\n"
      "                                   (\"listen6\", socket.AF_INET6, socket.SOCK_STREAM, lambda s: s.listen()),\n"
      "                                   (\"any\", socket.AF_INET, socket.SOCK_STREAM, lambda s: s.bind((\"0.0.0.0\", 0))),\n"
      "                                   (\"udp-any\", socket.AF_INET6, socket.SOCK_DGRAM, lambda s: s.bind((\"::\", 0)))):\n"
      "    s = socket.socket(family, kind)\n"
      "    s.setsockopt(socket.IPPROTO_IP, 51, struct.pack(\"=I\", port << 16 | port))\n"
      "    try:\n"
      "      take(s)\n"
      "      print(sys.argv[3], tag, name, \"bound\" if s.getsockname()[1] == port else \"elsewhere\")\n"
      "    except OSError as e:\n"
      "      print(sys.argv[3], tag, name, e.strerror)\n"
      "    s.close()\n"
      "' " + std::to_string(refused) + " " + std::to_string(other);
  const std::string profile = fmt::format("(version 1)\n(allow default)\n(deny network-bind (local ip \"*:{}\"))", refused);
  auto lines = [](const char* where) {
    std::string out;
    for (const char* tag : {"refused", "other"})
      for (const char* form : {"inet", "unspec", "inet6-short", "mapped", "udp", "listen", "listen6", "any", "udp-any"})
        out += fmt::format("{} {} {} {}\n", where, tag, form,
                           std::string_view(tag) == "refused" ? "Address already in use" : "bound");
    return out;
  };
  for (auto as : users_here()) {
    SCOPED_TRACE(as ? "as uid 65534" : "as this user");
    testing::TempDir t;
    if (as) { ASSERT_EQ(::chown(t.path().c_str(), *as, *as), 0); }
    const std::string journal = (t / "journal").string();
    // A user namespace without a map of its own, as the walls let a run make one.
    const std::string script = binds + " walls; /usr/bin/unshare -Um --propagation unchanged " + binds + " own-mounts";
    const std::string want = lines("walls") + lines("own-mounts");
    auto out = run_sandbox({"-J", journal, "-p", profile, "/bin/sh", "-c", script}, "/", as);
    EXPECT_TRUE(out.status.success()) << out.err;
    EXPECT_EQ(out.out, want) << out.err;
    EXPECT_EQ(take_refusals(journal), std::vector<Refusal>{});
    // Where the kernel gives the walls no listener (an outer sandbox's filter holds one), nothing
    // answers the run's binds: the journal says which ports stayed open, for the engine to tell.
    process::Command cmd(as ? "setpriv" : PK_NAMESPACE_REFUSER);
    if (as) cmd.args({"--reuid=" + std::to_string(*as), "--regid=" + std::to_string(*as), "--clear-groups", "--", PK_NAMESPACE_REFUSER});
    cmd.args({"listener", kProgram, "-J", journal, "-p", profile, "/usr/bin/python3", "-c",
              fmt::format("import socket; socket.socket().bind((\"127.0.0.1\", {})); print(\"bound\")", refused)});
    auto open = process::run(cmd, {.timeout = std::chrono::seconds(60)});
    ASSERT_TRUE(open.has_value()) << open.error();
    EXPECT_TRUE(open->status.success()) << open->err;
    EXPECT_EQ(open->out, "bound\n") << open->err;
    EXPECT_EQ(take_refusals(journal), (std::vector<Refusal>{{'P', "", std::to_string(refused) + '\0'}})) << open->err;

    // A server the user saves later at a port the run holds is named as the run's while the run
    // holds it (a bound port, one the kernel picked for a listen, one bound before a thousand
    // other binds trimmed the record and listened after; with no listener for the walls, a port a
    // process the run made a session of its own listens on), and no longer once it ended; a port
    // the user's own socket holds is no run's, nor one a UDP socket of the run's holds. The record
    // names the port the walls refuse, after its trim too.
    const std::string agent_folder = (t / "cache-layers" / "agent-1").string();
    std::filesystem::create_directories(agent_folder);
    if (as) { ASSERT_EQ(::chown((t / "cache-layers").c_str(), *as, *as), 0); ASSERT_EQ(::chown(agent_folder.c_str(), *as, *as), 0); }
    const std::string ready = (t / "ready").string(), go = (t / "go").string();
    ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
    if (as) { ASSERT_EQ(::chown(go.c_str(), *as, *as), 0); }
    // The test's folder named, so that it comes back into the run's own /tmp.
    const std::string named = profile + fmt::format("\n(allow file-write* (subpath \"{}\"))", t.path().string());
    {
      // Where the walls see no bind, the socket a run listens on is found by the run's processes:
      // by root's engine, one that made itself undumpable too (another user's engine may not read
      // such a process's descriptors).
      const std::string blind_ready = (t / "blind-ready").string(), blind_go = (t / "blind-go").string();
      ASSERT_EQ(::mkfifo(blind_go.c_str(), 0600), 0);
      if (as) { ASSERT_EQ(::chown(blind_go.c_str(), *as, *as), 0); }
      process::Command blind(as ? "setpriv" : PK_NAMESPACE_REFUSER);
      if (as) blind.args({"--reuid=" + std::to_string(*as), "--regid=" + std::to_string(*as), "--clear-groups", "--", PK_NAMESPACE_REFUSER});
      blind.args({"listener", kProgram, "-J", agent_folder + "/refused.log", "-p", named, "/usr/bin/python3", "-c",
                  fmt::format("import ctypes, os, socket\nif os.fork() == 0:\n  os.setsid(); ctypes.CDLL(None).prctl(4, {}); "
                              "s = socket.socket(); "
                              "s.bind((\"127.0.0.1\", 0)); s.listen(); r = socket.socket(); r.bind((\"127.0.0.1\", {})); "
                              "r.listen()\n  open(\"{}\", \"w\").write(str(s.getsockname()[1]))\n"
                              "  open(\"{}\").read()\nelse: os.wait()\n",
                              ::geteuid() == 0 ? 0 : 1, refused, blind_ready, blind_go)});
      std::thread blind_run([&] {
        auto ran = process::run(blind, {.timeout = std::chrono::seconds(60)});
        EXPECT_TRUE(ran && ran->status.success()) << (ran ? ran->err : ran.error());
      });
      std::string blind_port;
      EXPECT_TRUE(testing::eventually(
          [&] { return std::filesystem::exists(blind_ready) && !(blind_port = testing::read_file(blind_ready)).empty(); },
          std::chrono::seconds(60)));
      const auto port = static_cast<uint16_t>(std::stoi(blind_port.empty() ? "0" : blind_port));
      EXPECT_EQ(agents_holding_port(t.path().string(), port), std::vector<std::string>{"agent-1"});
      // A port its walls refuse, though they could not keep it, was the user's server's before the
      // run started: the chat is told of it (`P`), not a save.
      EXPECT_EQ(agents_holding_port(t.path().string(), static_cast<uint16_t>(refused)), std::vector<std::string>{});
      ::close(testing::writer_once_read(blind_go));
      blind_run.join();
      EXPECT_EQ(agents_holding_port(t.path().string(), port), std::vector<std::string>{});
    }
    const std::string holds = fmt::format(
        "import socket\n"
        "a = socket.socket(); a.bind((\"127.0.0.1\", {})); a.listen()\n"
        "b = socket.socket(socket.AF_INET6); b.listen()\n"
        "d = socket.socket(); d.bind((\"127.0.0.1\", 0))\n"
        "for _ in range(1100):\n"
        "  e = socket.socket(); e.bind((\"127.0.0.1\", 0)); e.close()\n"
        "d.listen()\n"
        "u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind((\"127.0.0.1\", 0))\n"
        "c = socket.socket(); c.bind((\"127.0.0.1\", 0)); freed = c.getsockname()[1]; c.close()\n"
        "open(\"{}\", \"w\").write(\"%d %d %d %d\" % (b.getsockname()[1], freed, d.getsockname()[1], u.getsockname()[1]))\n"
        "open(\"{}\").read()\n",
        other, ready, go);
    std::thread run([&] {
      auto held = run_sandbox({"-J", agent_folder + "/refused.log", "-p", named, "/usr/bin/python3", "-c", holds}, "/", as);
      EXPECT_TRUE(held.status.success()) << held.err;
    });
    std::string picked;
    EXPECT_TRUE(testing::eventually([&] { return std::filesystem::exists(ready) && !(picked = testing::read_file(ready)).empty(); },
                                    std::chrono::seconds(60)));
    const auto ports = text::split(picked, ' ');
    ASSERT_EQ(ports.size(), 4u) << picked;
    const auto picked_port = static_cast<uint16_t>(std::stoi(std::string(ports[0])));
    const auto freed_port = static_cast<uint16_t>(std::stoi(std::string(ports[1])));
    const auto late_port = static_cast<uint16_t>(std::stoi(std::string(ports[2])));
    const auto udp_port = static_cast<uint16_t>(std::stoi(std::string(ports[3])));
    // The port the run let go of, now the user's.
    UniqueFd users_own(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in at = testing::loopback_address(freed_port);
    ASSERT_EQ(::bind(users_own.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << std::strerror(errno);
    EXPECT_EQ(agents_holding_port(t.path().string(), static_cast<uint16_t>(other)), std::vector<std::string>{"agent-1"});
    EXPECT_EQ(agents_holding_port(t.path().string(), picked_port), std::vector<std::string>{"agent-1"});
    EXPECT_EQ(agents_holding_port(t.path().string(), freed_port), std::vector<std::string>{});
    EXPECT_EQ(agents_holding_port(t.path().string(), late_port), std::vector<std::string>{"agent-1"});
    EXPECT_EQ(agents_holding_port(t.path().string(), udp_port), std::vector<std::string>{});
    // Its walls refuse one port and leave every other open to the run, held or not.
    EXPECT_EQ(agents_whose_walls_leave_port(t.path().string(), static_cast<uint16_t>(refused)), std::vector<std::string>{});
    EXPECT_EQ(agents_whose_walls_leave_port(t.path().string(), freed_port), std::vector<std::string>{"agent-1"});
    ::close(testing::writer_once_read(go));
    run.join();
    EXPECT_EQ(agents_holding_port(t.path().string(), static_cast<uint16_t>(other)), std::vector<std::string>{});
    EXPECT_EQ(agents_whose_walls_leave_port(t.path().string(), freed_port), std::vector<std::string>{});
    for (const auto& e : std::filesystem::directory_iterator(agent_folder))
      EXPECT_FALSE(e.path().filename().string().starts_with("binds-")) << e.path();
  }
}

// The engine's own step sees the user's files but none of the engine's: a program it starts (a
// hook, a signing program) reaches neither the owner's socket nor the database or keychain. Its
// temporary folder is its own and writable (a signing program's buffer), the host's left as it was.
TEST(SandboxProgram, TheEnginesStepReachesNoneOfTheEnginesFilesOrSockets) {
  SKIP_WITHOUT_NAMESPACES();
  SandboxWorld w;
  w.listen_on_engine_socket();
  const std::string index = w.data + "/checkpoint-index";
  std::filesystem::create_directories(index);
  auto req = build_sandbox_request(w.env(), w.agent(), AgentClass::Local, std::nullopt, false);
  const std::string owner = w.data + "/owner.sock", ipc = w.data + "/ipc.sock";
  const std::string own_temp = "/tmp/pk-engine-step-" + std::to_string(::getpid());
  // The user's ssh agent where ssh-agent puts it by default, in the host's /tmp.
  std::string agent_folder = "/tmp/ssh-pkXXXXXX";
  ASSERT_NE(::mkdtemp(agent_folder.data()), nullptr);
  const std::string ssh_agent = agent_folder + "/agent.1";
  w.listen_on_host_socket(ssh_agent);
  auto answers = w.agent_run(engine_step_profile(req, {index}),
                             {{"connect", owner}, {"connect", ipc}, {"read", w.data + "/pellakin.sqlite3"},
                              {"read", w.data + "/keychain.key"}, {"read", w.home + "/notes.txt"},
                              {"write", index + "/copy.idx"}, {"write", own_temp}, {"env", "TMPDIR"},
                              {"connect", ssh_agent}},
                             std::nullopt, {{"HOME", w.home}, {"TMPDIR", w.tmp}, {"SSH_AUTH_SOCK", ssh_agent}}, true);
  std::filesystem::remove_all(agent_folder);
  expect_ok(answers, "write " + own_temp);
  EXPECT_FALSE(std::filesystem::exists(own_temp));
  EXPECT_EQ(answers["env TMPDIR"], "ok env TMPDIR: /tmp");
  expect_ok(answers, "connect " + ssh_agent);
  for (const auto& key : {"connect " + owner, "connect " + ipc}) EXPECT_THAT(answers[key], StartsWith("denied ")) << key;
  // Covered: read as nothing, or refused. What was read follows the path, whose random folder
  // name may hold the same letters.
  for (const auto& [file, held] : {std::pair<std::string, std::string>{w.data + "/pellakin.sqlite3", "DB"},
                                   {w.data + "/keychain.key", "KEY"}}) {
    const std::string said = answers["read " + file];
    const auto at = said.find(file);
    ASSERT_NE(at, std::string::npos) << said;
    EXPECT_THAT(said.substr(at + file.size()), ::testing::Not(HasSubstr(held))) << said;
  }
  EXPECT_EQ(answers["read " + w.home + "/notes.txt"], "ok read " + w.home + "/notes.txt: NOTES");
  expect_ok(answers, "write " + index + "/copy.idx");
}

// The broad profile opens the home's entries, but no entry of the home can be made, removed or
// renamed: a start file or a folder of them the home lacks would run as the user outside.
void check_broad_profile(std::optional<uid_t> as) {
  SandboxWorld w(as);
  w.listen_on_engine_socket();
  if (as) {
    for (const char* sock : {"/ipc.sock", "/owner.sock"}) EXPECT_EQ(::lchown((w.data + sock).c_str(), *as, *as), 0);
  }
  auto answers = w.agent_run(w.profile(AgentClass::ConnectorCoding, true), {{"connect", w.data + "/ipc.sock"},
                                                                            {"write", w.home + "/notes.txt"},
                                                                            {"write", w.home + "/code/new.txt"},
                                                                            {"mkdir", w.home + "/code/new-project"},
                                                                            {"write", w.home + "/.claude/own.json"},
                                                                            {"mkdir", w.home + "/new-project"},
                                                                            {"write", w.home + "/.zshrc"},
                                                                            {"write", w.home + "/.zshenv"},
                                                                            {"write", w.home + "/.bash_login"},
                                                                            {"write", w.home + "/.npmrc"},
                                                                            {"write", w.home + "/.gitconfig"},
                                                                            {"mkdir", w.home + "/.config"},
                                                                            {"write", w.home + "/.aws/credentials"},
                                                                            {"write", w.data + "/pellakin.sqlite3"},
                                                                            {"write", w.ws + "/.git/hooks/pre-commit"},
                                                                            {"read", w.home + "/notes.txt"},
                                                                            {"move", w.home + "/code"},
                                                                            {"move", w.home + "/notes.txt"},
                                                                            {"move", w.extra + "/shared.txt"},
                                                                            {"run", "/usr/bin/crontab"}},
                             as);
  expect_ok(answers, "connect " + w.data + "/ipc.sock");
  for (const auto& key : {"write " + w.home + "/notes.txt", "write " + w.home + "/code/new.txt",
                          "mkdir " + w.home + "/code/new-project", "write " + w.home + "/.claude/own.json"})
    expect_ok(answers, key);
  for (const auto& key :
       {"mkdir " + w.home + "/new-project", "write " + w.home + "/.zshrc", "write " + w.home + "/.zshenv",
        "write " + w.home + "/.bash_login", "write " + w.home + "/.npmrc", "write " + w.home + "/.gitconfig",
        "mkdir " + w.home + "/.config", "write " + w.home + "/.aws/credentials", "write " + w.data + "/pellakin.sqlite3",
        "write " + w.ws + "/.git/hooks/pre-commit"})
    expect_read_only(answers, key);
  for (const char* name : {"/new-project", "/.zshenv", "/.bash_login", "/.npmrc", "/.gitconfig", "/.config"})
    EXPECT_FALSE(std::filesystem::exists(w.home + name)) << name;
  EXPECT_EQ(answers["read " + w.home + "/notes.txt"], "ok read " + w.home + "/notes.txt: NOTESx");
  // The home's entries stay where they are; inside a folder of it files move as ever.
  EXPECT_THAT(answers["move " + w.home + "/code"], StartsWith("denied "));
  EXPECT_THAT(answers["move " + w.home + "/notes.txt"], StartsWith("denied "));
  EXPECT_TRUE(std::filesystem::exists(w.ws));
  EXPECT_TRUE(std::filesystem::exists(w.home + "/notes.txt"));
  expect_ok(answers, "move " + w.extra + "/shared.txt");
  if (std::filesystem::exists("/usr/bin/crontab")) {
    EXPECT_THAT(answers["run /usr/bin/crontab"], StartsWith("denied "));
  }
}

TEST(SandboxProgram, BroadProfileOpensTheHomeButMakesNoNewEntryOfIt) {
  SKIP_WITHOUT_NAMESPACES();
  for (auto as : users_here()) check_broad_profile(as);
}

// The one table of the home's protected names, over every profile, with the home inside a
// folder runs may write (a home under the temporary folder): no name can be made or written,
// whether it exists or not, and no folder above one can be moved aside for one of the run's own.
// So with the GnuPG folder GNUPGHOME names in the workspace, not made yet.
TEST(SandboxProgram, EveryProtectedNameOfAWritableHomeHoldsUnderEveryProfile) {
  SKIP_WITHOUT_NAMESPACES();
  for (auto as : users_here()) {
    SandboxWorld w(as);
    std::filesystem::create_directories(w.home + "/.config/tool");
    if (as) {
      ASSERT_EQ(::lchown((w.home + "/.config").c_str(), *as, *as), 0);
      ASSERT_EQ(::lchown((w.home + "/.config/tool").c_str(), *as, *as), 0);
    }
    std::vector<std::pair<std::string, std::string>> acts;
    auto add_name = [&](std::string_view name, bool folder) {
      // The top-most part of the name that is missing is what a run would make.
      std::string at = w.home;
      for (const auto& part : std::filesystem::path(name)) {
        at += "/" + part.string();
        if (!std::filesystem::exists(at)) {
          acts.push_back({at == w.home + "/" + std::string(name) && !folder ? "write" : "mkdir", at});
          return;
        }
      }
      acts.push_back({"write", folder ? at + "/pk-new" : at});
    };
    for (auto name : kProtectedFolders) add_name(name, true);
    for (auto name : kProtectedFiles) add_name(name, false);
    for (auto name : kClaudeConfigFolders) add_name(".claude/" + std::string(name), true);
    for (auto name : {"settings.json", "settings.local.json", "CLAUDE.md"}) add_name(".claude/" + std::string(name), false);
    acts.push_back({"move", w.home + "/.config"});
    const std::string gnupg_home = w.ws + "/gnupg";
    acts.push_back({"mkdir", gnupg_home});
    std::sort(acts.begin(), acts.end());
    acts.erase(std::unique(acts.begin(), acts.end()), acts.end());
    for (auto [cls, broad] : {std::pair{AgentClass::Local, false}, std::pair{AgentClass::ConnectorCoding, false},
                              std::pair{AgentClass::ConnectorOther, false}, std::pair{AgentClass::ConnectorCoding, true}}) {
      SandboxEnv e = w.env();
      e.system_temp_folders = {w.tmp, w.root + "/home"};
      e.gnupg_home = gnupg_home;
      auto req = build_sandbox_request(e, w.agent(), cls, std::nullopt, broad);
      make_protected_names(req);
      w.give_layers();
      std::set<std::string> existing;
      for (const auto& [action, path] : acts)
        if (std::filesystem::exists(action == "write" && path.ends_with("/pk-new") ? path.substr(0, path.size() - 7) : path))
          existing.insert(path);
      auto answers = w.agent_run(build_sandbox_profile(req), acts, as);
      // A local agent's home is its own layer: what it makes or moves there is its own, the
      // names that exist stay the user's.
      const bool layered = cls == AgentClass::Local;
      for (const auto& [action, path] : acts) {
        if (!layered || (existing.contains(path) && action != "move")) {
          EXPECT_THAT(answers[action + " " + path], StartsWith("denied ")) << static_cast<int>(cls) << broad << path;
        }
        if (!existing.contains(path)) { EXPECT_FALSE(std::filesystem::exists(path)) << path; }
      }
    }
    EXPECT_TRUE(std::filesystem::exists(w.home + "/.config/tool"));
    EXPECT_FALSE(std::filesystem::exists(w.home + "/.zshenv"));
  }
}

// With the home as the workspace, the home's dot entries no list names are the agent's own layer
// as the rest of the home is with the workspace below it: a run appends to start files the shell
// sources, the prompt's settings and a new plugin; the host's files stay as they were, the run
// and the agent's next run see what it wrote, another agent's run does not; the workspace's own
// file is written on the host. A repository file git reads at the top that is missing there
// (".gitmodules") cannot be made by the run (the top takes no new name) and is told with what to
// do; once the user makes it, the next run writes it on the host. A folder the user makes at the
// top while a run goes is not that run's to write (nothing of it lands in the layer, hidden from
// the user); the agent's next run writes it on the host and sees the user's later files there.
TEST(SandboxProgram, TheHomesDotEntriesAreTheAgentsLayerWithTheHomeAsTheWorkspaceForAnyUser) {
  SKIP_WITHOUT_NAMESPACES();
  for (auto as : users_here()) {
    SCOPED_TRACE(as ? "as uid 65534" : "as this user");
    SandboxWorld w(as);
    const std::vector<std::string> starts = {".cargo/env", ".inputrc", ".config/starship.toml"};
    std::vector<std::string> made;
    for (const auto& name : starts) {
      std::filesystem::create_directories(std::filesystem::path(w.home + "/" + name).parent_path());
      std::ofstream(w.home + "/" + name) << "user";
    }
    std::filesystem::create_directories(w.home + "/.oh-my-zsh/custom");
    // The workspace repository's own files at the top, which the user's Commit must show.
    const std::vector<std::string> repository_files = {".gitignore", ".gitattributes"};
    for (const auto& name : repository_files) std::ofstream(w.home + "/" + name) << "repo";
    for (const char* path : {"/.cargo", "/.cargo/env", "/.inputrc", "/.config", "/.config/starship.toml", "/.oh-my-zsh",
                             "/.oh-my-zsh/custom", "/.gitignore", "/.gitattributes"})
      made.push_back(w.home + path);
    for (const auto& path : made)
      if (as) { EXPECT_EQ(::lchown(path.c_str(), *as, *as), 0) << path; }
    // `journal`: where the walls record what they refuse, or none. `meanwhile`: what the user
    // does while the run waits on `pipe`.
    const std::string pipe = w.ws + "/pipe";
    auto run_as = [&](const std::string& id, const std::string& script, const std::string& journal = {},
                      const std::function<void()>& meanwhile = {}) {
      SandboxAgent a = w.agent();
      a.id = id;
      a.workspace = w.home;
      auto req = build_sandbox_request(w.env(), a, AgentClass::Local, std::nullopt, false);
      make_protected_names(req);
      w.give_layers();
      std::vector<std::string> args = sandbox_exec_args(build_sandbox_profile(req));
      if (!journal.empty()) args.insert(args.end(), {"-J", journal});
      args.insert(args.end(), {"/bin/sh", "-c", script});
      process::Output out;
      std::thread run([&] { out = run_sandbox(args, w.ws, as, {{"H", w.home}, {"HOME", w.home}, {"P", pipe}}); });
      if (meanwhile) {
        const int writer = pellakin::testing::writer_once_read(pipe);
        EXPECT_GE(writer, 0) << "the run never read its pipe";
        meanwhile();
        if (writer >= 0) ::close(writer);
      }
      run.join();
      EXPECT_TRUE(out.status.success()) << out.err;
      return out.out;
    };
    const std::string show =
        "cd \"$H\"; for f in .cargo/env .inputrc .config/starship.toml .oh-my-zsh/custom/x.zsh; do "
        "printf '%s=%s\\n' \"$f\" \"$(cat $f 2>/dev/null || echo missing)\"; done";
    const std::string wrote =
        ".cargo/env=user run\n.inputrc=user run\n.config/starship.toml=user run\n.oh-my-zsh/custom/x.zsh=plugin\n";
    const std::string journal = refusal_journal(w.data, "a1", w.home, true);
    EXPECT_EQ(run_as("a1",
                     "cd \"$H\"; for f in .cargo/env .inputrc .config/starship.toml; do printf ' run' >> $f || echo "
                     "refused $f; done; printf plugin > .oh-my-zsh/custom/x.zsh || echo refused plugin; "
                     "printf ' run' >> notes.txt || echo refused notes; printf ' run' >> .gitignore || echo refused ignore; "
                     "printf ' run' >> .gitattributes || echo refused attributes; "
                     "printf ' run' >> .gitmodules 2>/dev/null || echo refused modules; " + show,
                     journal),
              "refused modules\n" + wrote);
    EXPECT_FALSE(std::filesystem::exists(w.home + "/.gitmodules"));
    const auto told = refusal_notices(take_refusals(journal), {w.home, {w.home}});
    EXPECT_THAT(told, ::testing::ElementsAre(HasSubstr(
                          w.home + "/.gitmodules (a file git reads at the top of the home's repository, missing as the "
                                   "run started, and the home's top takes no new name from a run: make it yourself")));
    for (const auto& name : starts) EXPECT_EQ(testing::read_file(w.home + "/" + name), "user") << name;
    EXPECT_FALSE(std::filesystem::exists(w.home + "/.oh-my-zsh/custom/x.zsh"));
    EXPECT_EQ(testing::read_file(w.home + "/notes.txt"), "NOTES run");
    for (const auto& name : repository_files) EXPECT_EQ(testing::read_file(w.home + "/" + name), "repo run") << name;
    EXPECT_EQ(run_as("a1", show), wrote);
    EXPECT_EQ(run_as("a2", show),
              ".cargo/env=user\n.inputrc=user\n.config/starship.toml=user\n.oh-my-zsh/custom/x.zsh=missing\n");

    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const std::string made_meanwhile = w.home + "/newproj";
    // A file of `text`, or a folder.
    auto user_makes = [&](const std::string& path, const std::optional<std::string>& text) {
      if (text) {
        std::ofstream(path) << *text;
      } else {
        std::filesystem::create_directory(path);
      }
      if (as) { EXPECT_EQ(::lchown(path.c_str(), *as, *as), 0) << path; }
    };
    if (as) { ASSERT_EQ(::lchown(pipe.c_str(), *as, *as), 0); }
    EXPECT_EQ(run_as("a1",
                     "cd \"$H\"; cat \"$P\" > /dev/null; printf run > newproj/run.txt 2>/dev/null && echo wrote; "
                     "mkdir newproj/sub 2>/dev/null && echo made; true",
                     {},
                     [&] {
                       user_makes(made_meanwhile, std::nullopt);
                       user_makes(made_meanwhile + "/user.txt", "user");
                     }),
              "");
    EXPECT_FALSE(std::filesystem::exists(made_meanwhile + "/run.txt"));
    for (const auto& upper : layer_upper_folders(cache_layers_folder(w.data, "a1") + "/home"))
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(upper + "/newproj"))) << upper;
    user_makes(made_meanwhile + "/later.txt", "later");
    user_makes(w.home + "/.gitmodules", "");
    EXPECT_EQ(run_as("a1", "cd \"$H\"; printf run >> newproj/run.txt && cat newproj/user.txt newproj/later.txt; "
                           "printf ' run' >> .gitmodules || echo refused modules"),
              "userlater");
    EXPECT_EQ(testing::read_file(made_meanwhile + "/run.txt"), "run");
    EXPECT_EQ(testing::read_file(w.home + "/.gitmodules"), " run");
  }
}

// The walls of an agent whose workspace is the home, and its refusal journal: the sandbox
// program's arguments up to its own options (-J and the program to come).
std::pair<std::vector<std::string>, std::string> home_workspace_walls(SandboxWorld& w) {
  SandboxAgent a = w.agent();
  a.workspace = w.home;
  auto req = build_sandbox_request(w.env(), a, AgentClass::Local, std::nullopt, false);
  make_protected_names(req);
  std::string journal = refusal_journal(w.data, a.id, w.home, true);
  w.give_layers();
  return {sandbox_exec_args(build_sandbox_profile(req)), std::move(journal)};
}

// With the home as the workspace, what the walls refuse the run lands in the journal the engine
// named (-J): a start file's write, a new file at the home's top, git's rename of its
// configuration with the setting the run tried, a set-user-id bit (as root's `tar -xp` asks), and
// a write of a hard-linked file in a folder its owner may not write, which takes no copy; nothing
// the run may write is there.
TEST(SandboxProgram, WhatTheWallsRefuseIsJournaledForAnyUser) {
  SKIP_WITHOUT_NAMESPACES();
  for (auto as : users_here()) {
    SandboxWorld w(as);
    auto [args, journal] = home_workspace_walls(w);
    // A FIFO renamed onto the configuration is not opened to be recorded: its waiting writer
    // would be woken (the run watches for any open of it).
    const std::string fifo_renamed =
        "/usr/bin/python3 -c 'import ctypes, os; c = ctypes.CDLL(None); os.mkfifo(\".git/cf\"); "
        "n = c.inotify_init1(os.O_NONBLOCK); c.inotify_add_watch(n, b\".git/cf\", 0x20)\n"
        "try: os.rename(\".git/cf\", \".git/config\")\nexcept OSError: pass\n"
        "try: os.read(n, 4096); print(\"fifo-opened\")\nexcept BlockingIOError: print(\"fifo-untouched\")'; ";
    args.insert(args.end(), {"-J", journal, "/bin/sh", "-c",
                             "printf x >> \"$H/.zshrc\"; printf x > \"$H/pk-new.txt\"; printf x >> \"$W/main.c\"; " +
                                 fifo_renamed + "git -C \"$W\" config core.hooksPath .husky/_; "
                                 "printf x > \"$W/su\" && chmod 4755 \"$W/su\" && echo su-set; "
                                 "mkdir \"$W/ro\" && printf a > \"$W/ro/f\" && ln \"$W/ro/f\" \"$W/f2\" && "
                                 "chmod 555 \"$W/ro\" && printf b >> \"$W/ro/f\" && echo ro-written; "
                                 "chmod 755 \"$W/ro\"; true"});
    auto out = run_sandbox(args, w.ws, as, {{"H", w.home}, {"W", w.ws}, {"HOME", w.home}});
    ASSERT_TRUE(out.status.success()) << out.err;
    EXPECT_THAT(out.out + out.err, HasSubstr("could not write config file"));
    EXPECT_THAT(out.out, HasSubstr("fifo-untouched"));
    std::vector<std::pair<char, std::string>> seen;
    std::string tried;
    for (const auto& r : take_refusals(journal)) {
      seen.emplace_back(r.kind, r.path);
      if (r.kind == 'R') tried = r.content;
    }
    EXPECT_THAT(out.out, ::testing::Not(HasSubstr("su-set")));
    EXPECT_THAT(out.out, ::testing::Not(HasSubstr("ro-written")));
    EXPECT_EQ(seen, (std::vector<std::pair<char, std::string>>{{'W', w.home + "/.zshrc"},
                                                                {'N', w.home + "/pk-new.txt"},
                                                                {'R', w.ws + "/.git/config"},
                                                                {'R', w.ws + "/.git/config"},
                                                                {'M', w.ws + "/su"},
                                                                {'D', w.ws + "/ro/f"}}))
        << out.err;
    EXPECT_EQ(testing::read_file(w.ws + "/f2"), "a");
    EXPECT_THAT(tried, HasSubstr("hooksPath = .husky/_"));
    EXPECT_EQ(std::filesystem::file_size(journal), 0u);
  }
}

using pellakin::testing::writer_once_read;

// The user's own shell, as the user (`as`, or this one), its script's arguments to come.
process::Command users_shell(std::optional<uid_t> as) {
  process::Command user(as ? "setpriv" : "/bin/sh");
  if (as) user.args({"--reuid=" + std::to_string(*as), "--regid=" + std::to_string(*as), "--clear-groups", "--", "/bin/sh"});
  return user;
}

// The files and folders made here handed to the user the run is (none: this one's already).
void give_to(std::optional<uid_t> as, const std::vector<std::string>& made) {
  if (!as) return;
  for (const auto& path : made) EXPECT_EQ(::lchown(path.c_str(), *as, *as), 0) << path;
}

// A held name stays held once the host replaces its file, which takes the mount over it away in
// every namespace: with the home as the workspace, while the run waits on a pipe, the user's git
// writes a repository's configuration anew (a rename onto it), the user puts a new hooks folder
// in place of the old, and the user's claude writes its ~/.claude.json anew; then every write the
// run tries of the configuration and a hook made in the new folder are refused, the run's write of
// ~/.claude.json lands in its own copy (a file of the home's layer, which the host's rename leaves
// as it was), and the user's files stay the user's.
TEST(SandboxProgram, AHeldNameStaysHeldOnceTheHostReplacesItsFileForAnyUser) {
  SKIP_WITHOUT_NAMESPACES();
  for (auto as : users_here()) {
    SCOPED_TRACE(as ? "as uid 65534" : "as this user");
    SandboxWorld w(as);
    const std::string pipe = w.ws + "/pipe", state = w.home + "/.claude.json";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    std::ofstream(state) << "{\"user\": 1}";
    for (const auto& made : {pipe, state}) {
      if (as) {
        ASSERT_EQ(::lchown(made.c_str(), *as, *as), 0);
      }
    }
    std::vector<std::string> args = home_workspace_walls(w).first;
    args.insert(args.end(), {"/bin/sh", "-c",
                             "printf run >> \"$HOME/.claude.json\" && echo own-copy; cat pipe > /dev/null; "
                             "printf run >> \"$HOME/.claude.json\" && echo wrote-state; "
                             "printf '[core]\\n\\tfsmonitor = run\\n' >> .git/config && echo appended; "
                             "git config core.fsmonitor run 2>/dev/null && echo configured; "
                             "truncate -s 0 .git/config 2>/dev/null && echo truncated; "
                             "chmod 666 .git/config 2>/dev/null && echo changed-mode; "
                             "mv .git/config .git/moved 2>/dev/null && echo moved-away; "
                             "rm -f .git/config 2>/dev/null && echo removed; "
                             "printf '#!/bin/sh\\n' > .git/hooks/pre-commit && echo hooked; true"});
    process::Output out;
    std::thread run([&] { out = run_sandbox(args, w.ws, as, {{"HOME", w.home}}); });
    const int writer = writer_once_read(pipe);
    EXPECT_GE(writer, 0) << "the run never read its pipe";
    // The user's own git, as the user.
    process::Command user = users_shell(as);
    user.args({"-c", "git config --file .git/config user.name User && mv .git/hooks .git/hooks.old && mkdir .git/hooks && "
               "printf '{\"user\": 2}' > \"$S.new\" && mv \"$S.new\" \"$S\""})
        .cwd(w.ws)
        .env("S", state);
    auto replaced = process::run(user);
    EXPECT_TRUE(replaced && replaced->status.success()) << (replaced ? replaced->err : replaced.error());
    const auto users_mode = std::filesystem::status(w.ws + "/.git/config").permissions();
    if (writer >= 0) ::close(writer);
    run.join();
    EXPECT_TRUE(out.status.success()) << out.err;
    EXPECT_EQ(out.out, "own-copy\nwrote-state\n") << out.err;
    std::ifstream in(w.ws + "/.git/config");
    const std::string config((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_THAT(config, HasSubstr("name = User"));
    EXPECT_THAT(config, ::testing::Not(HasSubstr("fsmonitor")));
    EXPECT_EQ(std::filesystem::status(w.ws + "/.git/config").permissions(), users_mode);
    EXPECT_FALSE(std::filesystem::exists(w.ws + "/.git/moved"));
    EXPECT_FALSE(std::filesystem::exists(w.ws + "/.git/hooks/pre-commit"));
    std::ifstream state_in(state);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(state_in)), std::istreambuf_iterator<char>()), "{\"user\": 2}");
  }
}

// A held name that exists is told so as every name that exists is (EEXIST, as the kernel says it
// before a read-only mount): a new link, symbolic link, node or folder on a repository's
// configuration, its hooks folder or a start file of the home, as on the run's own file, with
// the home as the workspace. Before, all but the folder were told the walls refused them.
TEST(SandboxProgram, AHeldNameThatExistsIsToldSoForAnyUser) {
  SKIP_WITHOUT_NAMESPACES();
  for (auto as : users_here()) {
    SCOPED_TRACE(as ? "as uid 65534" : "as this user");
    SandboxWorld w(as);
    std::vector<std::string> args = home_workspace_walls(w).first;
    args.insert(args.end(), {"/usr/bin/python3", "-c",
                             "import errno, os\n"
                             "open('own.txt', 'w').write('own')\n"
                             "for name in ('.git/config', '.git/hooks', os.environ['HOME'] + '/.zshrc', 'own.txt'):\n"
                             "    for call, make in (('link', lambda n: os.link('own.txt', n)), ('symlink', lambda n: os.symlink('x', n)),\n"
                             "                       ('mknod', os.mkfifo), ('mkdir', os.mkdir)):\n"
                             "        try:\n"
                             "            make(name)\n"
                             "            print(call, name, 'made')\n"
                             "        except OSError as e:\n"
                             "            print(call, name, errno.errorcode[e.errno])\n"});
    auto out = run_sandbox(args, w.ws, as, {{"HOME", w.home}});
    ASSERT_TRUE(out.status.success()) << out.err;
    const auto lines = output_lines(out.out);
    EXPECT_EQ(lines.size(), 16u) << out.out;
    for (const auto& line : lines) EXPECT_THAT(line, ::testing::EndsWith(" EEXIST"));
    std::ifstream config(w.ws + "/.git/config");
    EXPECT_THAT(std::string(std::istreambuf_iterator<char>(config), {}), HasSubstr("[core]"));
  }
}

// A hidden file stays hidden once the host replaces it, which takes its cover away in every
// namespace: with the home as the workspace, while the run waits on a pipe, the user's git writes
// ~/.git-credentials anew, the user's ~/.netrc and the file a `store --file` line of the user's
// configuration names (inside the root) are written anew by a rename, and a draft of the last is
// left beside it; then the run's cat, a hard
// link of each in the workspace, a copy, a name-only descriptor reopened through /proc and a
// descriptor read through /proc, and a read of the draft, get none of the new secrets, while the run's own files, a held name and git still read and
// write as the kernel answers them. Before, the run read each new file whole. The home lies
// still past the change time's unsure moment before the run's last look ahead of the writes
// (its open of the pipe), so the names are looked at again only because the writes moved it.
TEST(SandboxProgram, AHiddenFileStaysHiddenOnceTheHostReplacesItForAnyUser) {
  SKIP_WITHOUT_NAMESPACES();
  for (auto as : users_here()) {
    SCOPED_TRACE(as ? "as uid 65534" : "as this user");
    SandboxWorld w(as);
    const std::string pipe = w.ws + "/pipe", still = w.ws + "/still";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(still.c_str(), 0600), 0);
    const std::vector<std::string> stores = {".git-credentials", ".netrc", "vault/work-credentials"};
    std::ofstream(w.home + "/.gitconfig") << "[credential]\n\thelper = store --file ~/vault/work-credentials\n";
    std::filesystem::create_directories(w.home + "/vault");
    std::vector<std::string> made = {pipe, still, w.home + "/.gitconfig", w.home + "/vault"};
    for (const auto& name : stores) {
      std::ofstream(w.home + "/" + name) << "https://u:OLD-SECRET@git.example.com\n";
      made.push_back(w.home + "/" + name);
    }
    give_to(as, made);
    // Each way of reading, one line of its own per store; then the kernel's answers to the run's
    // own opens, which the first process now gives.
    const std::string reads =
        "import os, sys\n"
        "for f in sys.argv[1:]:\n"
        "    def tried(how, read):\n"
        "        try: print(how, repr(read()))\n"
        "        except OSError as e: print(how, e.errno)\n"
        "    tried('cat', lambda: open(f).read())\n"
        "    mine = os.path.join(os.path.dirname(f), 'mine-' + os.path.basename(f))\n"
        "    tried('link', lambda: (os.link(f, mine), open(mine).read())[1])\n"
        "    tried('opath', lambda: open('/proc/self/fd/%d' % os.open(f, os.O_PATH)).read())\n"
        "    tried('fd', lambda: open('/proc/self/fd/%d' % os.open(f, os.O_RDONLY)).read())\n"
        "    tried('rw', lambda: os.open(f, os.O_RDWR))\n"
        "    tried('draft', lambda: open(f + '.lock').read())\n"
        "def answer(how, act):\n"
        "    try: print(how, act())\n"
        "    except OSError as e: print(how, 'errno', e.errno)\n"
        "answer('own', lambda: (open('own.txt', 'w').write('mine'), open('own.txt').read())[1])\n"
        "answer('excl-existing', lambda: os.open('own.txt', os.O_RDONLY | os.O_CREAT | os.O_EXCL))\n"
        "answer('excl-new', lambda: os.close(os.open('new.txt', os.O_RDONLY | os.O_CREAT | os.O_EXCL, 0o600)))\n"
        "os.symlink('own.txt', 'own.link')\n"
        "answer('nofollow', lambda: os.open('own.link', os.O_RDONLY | os.O_NOFOLLOW))\n"
        "answer('opath-link', lambda: os.path.basename(os.readlink('/proc/self/fd/%d' % os.open('own.link', os.O_PATH | os.O_NOFOLLOW))))\n"
        "answer('notdir', lambda: os.open('own.txt/x', os.O_RDONLY))\n"
        "answer('missing', lambda: os.open('gone.txt', os.O_RDONLY))\n"
        "answer('relative', lambda: os.read(os.open('main.c', os.O_RDONLY, dir_fd=os.open('.', os.O_RDONLY)), 9))\n"
        "answer('linked-own', lambda: (os.link('own.txt', 'own.second'), os.stat('own.txt').st_nlink)[1])\n"
        "answer('held', lambda: len(open('.git/config').read()) > 0)\n";
    std::ofstream(w.ws + "/reads.py") << reads;
    if (as) {
      ASSERT_EQ(::lchown((w.ws + "/reads.py").c_str(), *as, *as), 0);
    }
    std::vector<std::string> args = home_workspace_walls(w).first;
    std::string paths;
    for (const auto& name : stores) paths += " \"$HOME/" + name + "\"";
    args.insert(args.end(), {"/bin/sh", "-c",
                             "cat still > /dev/null; cat pipe > /dev/null; cp \"$HOME/.netrc\" copied 2>/dev/null; cat copied; "
                             "/usr/bin/python3 reads.py" + paths + "; git status --porcelain >/dev/null && echo git-ok"});
    process::Output out;
    std::thread run([&] { out = run_sandbox(args, w.ws, as, {{"HOME", w.home}}); });
    const int waiting = writer_once_read(still);
    EXPECT_GE(waiting, 0) << "the run never read its pipe";
    std::this_thread::sleep_for(pellakin::sandbox_exec::kChangeTimeUnsureWithin + std::chrono::milliseconds(300));
    if (waiting >= 0) ::close(waiting);
    const int writer = writer_once_read(pipe);
    EXPECT_GE(writer, 0) << "the run never read its pipe";
    // The user's own git stores a credential (a rename onto the file), and the user's tools write
    // the others anew the same way.
    process::Command user = users_shell(as);
    user.args({"-c",
               "printf 'protocol=https\\nhost=git.example.com\\nusername=u\\npassword=NEW-SECRET\\n\\n' | "
               "git credential-store store && for f in .netrc vault/work-credentials; do "
               "printf 'machine m login u password NEW-SECRET\\n' > \"$HOME/$f.new\" && mv \"$HOME/$f.new\" \"$HOME/$f\"; done && "
               "printf 'machine m login u password NEW-SECRET\\n' > \"$HOME/vault/work-credentials.lock\""})
        .env("HOME", w.home);
    auto replaced = process::run(user);
    EXPECT_TRUE(replaced && replaced->status.success()) << (replaced ? replaced->err : replaced.error());
    EXPECT_THAT(testing::read_file(w.home + "/.git-credentials"), HasSubstr("NEW-SECRET"));
    if (writer >= 0) ::close(writer);
    run.join();
    EXPECT_TRUE(out.status.success()) << out.err;
    EXPECT_THAT(out.out, ::testing::Not(HasSubstr("SECRET"))) << out.out;
    // Read, each is empty as its cover is; written or linked, refused as the cover refuses it.
    const auto lines = output_lines(out.out);
    for (const auto& [how, answer] : std::vector<std::pair<std::string, std::string>>{
             {"cat", "''"}, {"link", std::to_string(EXDEV)}, {"opath", "''"}, {"fd", "''"}, {"rw", std::to_string(EROFS)}})
      EXPECT_EQ(std::count(lines.begin(), lines.end(), how + " " + answer), 3) << how << "\n" << out.out;
    // The user's tool is still writing its new file under a name of its own.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "draft ''"), 1) << out.out;
    for (const auto& line : {"own mine", "excl-existing errno 17", "excl-new None", "nofollow errno 40",
                             "opath-link own.link", "notdir errno 20", "missing errno 2", "relative b'int main;'",
                             "linked-own 2", "held True", "git-ok"})
      EXPECT_THAT(lines, ::testing::Contains(std::string(line))) << out.out << out.err;
    for (const auto& name : stores) {
      EXPECT_THAT(testing::read_file(w.home + "/" + name), HasSubstr("NEW-SECRET")) << name;
      EXPECT_FALSE(std::filesystem::exists((std::filesystem::path(w.home) / name).parent_path() /
                                           ("mine-" + std::filesystem::path(name).filename().string())))
          << name;
    }
  }
}

// A file named without a look at the hidden names (open_tree_attr gives a name-only descriptor as
// open_tree does) is refused all the same: with the home as the workspace the user's tool writes
// ~/.netrc anew, the run names the new file so, the tool writes it anew once more, and the run
// reads its descriptor through /proc. Before, the run read the file between the two, which no
// look had seen under the name.
TEST(SandboxProgram, AFileNamedWithoutALookStaysHiddenForAnyUser) {
  SKIP_WITHOUT_NAMESPACES();
  for (auto as : users_here()) {
    SCOPED_TRACE(as ? "as uid 65534" : "as this user");
    SandboxWorld w(as);
    const std::string netrc = w.home + "/.netrc";
    std::ofstream(netrc) << "machine m login u password OLD-SECRET\n";
    std::vector<std::string> made = {netrc};
    for (const char* pipe : {"/renamed", "/again", "/named"}) {
      ASSERT_EQ(::mkfifo((w.ws + pipe).c_str(), 0600), 0);
      made.push_back(w.ws + pipe);
    }
    give_to(as, made);
    // Between the wait and the name no call is handed up: the pipes are open before.
    const std::string script =
        "import ctypes, os, select\n"
        "c = ctypes.CDLL(None, use_errno=True)\n"
        "renamed = os.open('renamed', os.O_RDONLY | os.O_NONBLOCK)\n"
        "again = os.open('again', os.O_RDONLY | os.O_NONBLOCK)\n"
        "named = os.open('named', os.O_WRONLY)\n"
        "path = (os.environ['HOME'] + '/.netrc').encode()\n"
        "select.select([renamed], [], [])\n"
        "fd = c.syscall(467, -100, path, 0, None, 0)\n"
        "os.close(named)\n"
        "select.select([again], [], [])\n"
        "try: print('read', repr(open('/proc/self/fd/%d' % fd).read()))\n"
        "except OSError as e: print('read', e.errno)\n";
    std::vector<std::string> args = home_workspace_walls(w).first;
    args.insert(args.end(), {"/usr/bin/python3", "-c", script});
    const int named = ::open((w.ws + "/named").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(named, 0);
    process::Output out;
    std::atomic<bool> ended = false;
    std::thread run([&] {
      out = run_sandbox(args, w.ws, as, {{"HOME", w.home}});
      ended = true;
    });
    auto write_anew = [&](const std::string& secret) {
      process::Command user = users_shell(as);
      user.args({"-c", "printf 'machine m login u password " + secret + "\\n' > \"$F.new\" && mv \"$F.new\" \"$F\""})
          .env("F", netrc);
      auto wrote = process::run(user);
      EXPECT_TRUE(wrote && wrote->status.success()) << (wrote ? wrote->err : wrote.error());
    };
    const int renamed = writer_once_read(w.ws + "/renamed");
    EXPECT_GE(renamed, 0) << "the run never opened its pipe";
    write_anew("NEW-SECRET");
    if (renamed >= 0) ::close(renamed);
    // The run has named the file once it closes its end of this pipe (or it ended).
    pollfd hung{named, POLLIN, 0};
    while (!ended && !(::poll(&hung, 1, 100) == 1 && (hung.revents & POLLHUP))) {
    }
    ::close(named);
    write_anew("LATEST-SECRET");
    const int again = writer_once_read(w.ws + "/again");
    EXPECT_GE(again, 0);
    if (again >= 0) ::close(again);
    run.join();
    EXPECT_TRUE(out.status.success()) << out.err;
    EXPECT_THAT(out.out, HasSubstr("read ")) << out.err;
    EXPECT_THAT(out.out, ::testing::Not(HasSubstr("SECRET"))) << out.out;
    EXPECT_THAT(testing::read_file(netrc), HasSubstr("LATEST-SECRET"));
  }
}

// While the engine takes the journal (its lock held) the run's refusal waits to be recorded, so
// nothing falls between the engine's read and its emptying; then it is recorded.
TEST(SandboxProgram, ARefusalWaitsWhileTheEngineTakesTheJournalForAnyUser) {
  SKIP_WITHOUT_NAMESPACES();
  for (auto as : users_here()) {
    SandboxWorld w(as);
    auto [args, journal] = home_workspace_walls(w);
    UniqueFd held(::open(journal.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(held);
    if (as) { ASSERT_EQ(::fchown(held.get(), *as, *as), 0); }
    ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
    args.insert(args.end(), {"-J", journal, "/bin/sh", "-c", "printf x > \"$H/pk-new.txt\"; true"});
    process::Output out;
    std::thread run([&] { out = run_sandbox(args, w.ws, as, {{"H", w.home}, {"HOME", w.home}}); });
    while (std::filesystem::file_size(journal) == 0 && !pellakin::testing::flock_waited_on(journal)) {
    }
    EXPECT_EQ(std::filesystem::file_size(journal), 0u) << "recorded under the engine's lock";
    ASSERT_EQ(::flock(held.get(), LOCK_UN), 0);
    run.join();
    ASSERT_TRUE(out.status.success()) << out.err;
    std::vector<std::pair<char, std::string>> seen;
    for (const auto& r : take_refusals(journal)) seen.emplace_back(r.kind, r.path);
    EXPECT_EQ(seen, (std::vector<std::pair<char, std::string>>{{'N', w.home + "/pk-new.txt"}}));
  }
}

// The first process of the walls `keeper` keeps: the child that is a namespace's first.
pid_t first_process_of(pid_t keeper) {
  for (uint32_t child : process::child_pids(keeper).value_or(std::vector<uint32_t>{}))
    if (process::innermost_pid(child) == 1u) return static_cast<pid_t>(child);
  return 0;
}

// Two kept programs of one agent in one folder share its journal, and both walls answer every
// look at it. The engine's wait for one program's records ends only at its own walls' answer:
// here they lag (stopped) with a hidden file's open still queued, while the other's answer at
// once; the open is recorded when the wait ends.
TEST(SandboxProgram, ALookAtTheJournalWaitsForTheLookedRunsOwnWallsForAnyUser) {
  SKIP_WITHOUT_NAMESPACES();
  for (auto as : users_here()) {
    SCOPED_TRACE(as ? "as uid 65534" : "as this user");
    SandboxWorld w(as);
    const std::string npmrc = w.home + "/.npmrc";
    std::ofstream(npmrc) << "//registry.example.com/:_authToken=SECRET\n";
    std::vector<std::string> made = {npmrc};
    for (const char* pipe : {"/idle", "/kept"}) {
      ASSERT_EQ(::mkfifo((w.ws + pipe).c_str(), 0600), 0);
      made.push_back(w.ws + pipe);
    }
    give_to(as, made);
    auto [args, journal] = home_workspace_walls(w);
    auto start = [&, &args = args, &journal = journal](const std::string& pipe) {
      process::Command cmd(as ? "setpriv" : kProgram);
      if (as) cmd.args({"--reuid=" + std::to_string(*as), "--regid=" + std::to_string(*as), "--clear-groups", "--", kProgram});
      cmd.args(args).args({"-J", journal, "/bin/sh", "-c", "cat " + pipe + " > /dev/null"}).cwd(w.ws).env("HOME", w.home);
      return cmd.spawn();
    };
    auto other = start("idle");
    auto looked = start("kept");
    ASSERT_TRUE(other && looked);
    const int idle = writer_once_read(w.ws + "/idle"), kept = writer_once_read(w.ws + "/kept");
    ASSERT_GE(idle, 0);
    ASSERT_GE(kept, 0);
    const pid_t first = first_process_of(looked->pid());
    ASSERT_GT(first, 0);
    const auto inside = process::child_pids(first).value_or(std::vector<uint32_t>{});
    ASSERT_FALSE(inside.empty());
    ASSERT_EQ(::kill(first, SIGSTOP), 0);
    ASSERT_TRUE(pellakin::testing::eventually([&] {
      std::ifstream stat(fmt::format("/proc/{}/stat", first));
      std::string line;
      std::getline(stat, line);
      return line.find(") T ") != std::string::npos;
    }));
    // The cover's open, as the run's own would be, with its walls not yet at it.
    const int opened = ::open(fmt::format("/proc/{}/root{}", inside.front(), npmrc).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(opened, 0) << std::strerror(errno);
    ::close(opened);
    // The lagging walls go on once the other's answer is in.
    std::thread go_on([&, &journal = journal] {
      pellakin::testing::eventually([&] { return testing::read_file(journal).find("Y 0 ") != std::string::npos; });
      ::kill(first, SIGCONT);
    });
    await_run_records(journal, looked->pid(), std::chrono::seconds(30));
    const auto records = take_refusals(journal);
    go_on.join();
    std::vector<std::string> answered;
    bool told = false;
    for (const auto& r : records) {
      if (r.kind == 'Y') answered.push_back(r.content);
      told = told || (r.kind == 'H' && r.path == npmrc);
    }
    EXPECT_TRUE(told) << records.size();
    EXPECT_THAT(answered, ::testing::Contains(std::to_string(looked->pid())));
    ::close(idle);
    ::close(kept);
    for (auto* child : {&*other, &*looked}) {
      auto ended = child->wait();
      EXPECT_TRUE(ended && ended->success());
    }
  }
}

// What the run left running outside its program's group when the program ended (a `setsid …
// &`) ends with the walls, and the journal records how many with their names; what ended
// already, and what the program's own group holds (the engine ends that group with the walls off
// too), is not counted.
TEST(SandboxProgram, WhatTheRunLeftRunningIsJournaledForAnyUser) {
  SKIP_WITHOUT_NAMESPACES();
  for (auto as : users_here()) {
    SandboxWorld w(as);
    auto [args, journal] = home_workspace_walls(w);
    // The program waits until what it leaves runs as itself, a "vite" with a child of its own.
    const std::string vite =
        "import os, time\nif os.fork() == 0: time.sleep(300)\nprint('ready', flush=True)\ntime.sleep(300)\n";
    args.insert(args.end(), {"-J", journal, "/bin/sh", "-c",
                             "ln -s /usr/bin/python3 \"$V\" && mkfifo \"$V.ready\" || exit 3; "
                             "sleep 300 </dev/null >/dev/null 2>&1 & setsid true; "
                             "setsid \"$V\" -c " + text::shell_quote(vite) + " </dev/null >\"$V.ready\" 2>&1 & "
                             "read ready <\"$V.ready\"; echo \"$ready\""});
    auto out = run_sandbox(args, w.ws, as, {{"V", w.ws + "/vite"}, {"HOME", w.home}});
    ASSERT_TRUE(out.status.success()) << out.err;
    EXPECT_EQ(out.out, "ready\n");
    const auto taken = take_refusals(journal);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].kind, 'L');
    // Each process by its number in the walls, its start and its name.
    std::vector<std::string> fields;
    for (std::string_view part : text::split(taken[0].content, '\0')) fields.emplace_back(part);
    ASSERT_EQ(fields.size(), 7u) << taken[0].content;
    EXPECT_EQ(fields[2], "vite");
    EXPECT_EQ(fields[5], "vite");
    EXPECT_NE(fields[0], fields[3]);
    EXPECT_EQ(fields[6], "");
    // A program that leaves nothing running records nothing.
    auto [quiet_args, quiet_journal] = home_workspace_walls(w);
    quiet_args.insert(quiet_args.end(), {"-J", quiet_journal, "/bin/sh", "-c", "setsid true; sleep 0 & wait"});
    ASSERT_TRUE(run_sandbox(quiet_args, w.ws, as, {{"HOME", w.home}}).status.success());
    EXPECT_EQ(take_refusals(quiet_journal), std::vector<Refusal>{});
  }
}

TEST(SandboxProgram, ExecDenialsCoverTheProgram) {
  SKIP_WITHOUT_NAMESPACES();
  testing::TempDir t;
  std::string tool = (t / "tool").string();
  t.write("tool", "#!/bin/sh\nexit 0\n", 0755);
  std::string profile = "(version 1)\n(allow default)\n(deny process-exec (literal (param \"P0\")))\n";
  auto out = run_sandbox({"-D", "P0=" + tool, "-p", profile, kAgent, "run", tool});
  EXPECT_THAT(out.out, StartsWith("denied run " + tool)) << out.out << out.err;
  // Named by a rule, so that it is shown in the program's own /tmp.
  auto free = run_sandbox({"-D", "P0=" + tool, "-p", "(version 1)\n(allow default)\n(allow file-read* (literal (param \"P0\")))\n", kAgent, "run", tool});
  EXPECT_EQ(free.out, "ok run " + tool + "\n") << free.err;
}

// Another run's configuration file may be removed by the engine while this run's sandbox is
// being set up: the files its rules matched that are gone are left out, the others still bound
// as the rules say (writable in a folder that is not).
TEST(SandboxProgram, FilesRemovedWhileTheMountsAreMadeDoNotStopTheStart) {
  SKIP_WITHOUT_NAMESPACES();
  testing::TempDir t;
  constexpr int files = 300;
  auto name = [&](int i) { return (t / fmt::format("mcp-{:03}.json", i)).string(); };
  for (int i = 0; i < files; ++i) t.write(fmt::format("mcp-{:03}.json", i), "{}");
  std::string profile =
      "(version 1)\n(allow default)\n(deny file-write* (subpath (param \"P1\")))\n"
      "(allow file-write* (prefix (param \"P0\")))\n";
  process::Command cmd(kProgram);
  cmd.args({"-D", "P0=" + (t / "mcp-").string(), "-D", "P1=" + t.path().string(), "-p", profile, "/bin/sh", "-c",
            "if (echo x > \"$0\") 2>/dev/null; then echo writable; else echo guarded; fi", name(0)});
  cmd.std_in(process::Stdio::null).std_out(process::Stdio::pipe).std_err(process::Stdio::pipe);
  auto child = cmd.spawn();
  ASSERT_TRUE(child.has_value()) << child.error();

  // Once the first file is mounted the plan is made: the last ones go before their turn comes.
  const std::string mounts = fmt::format("/proc/{}/mountinfo", child->pid());
  const std::string first = name(0) + " ";
  // On a loaded machine the whole start may end between two looks: the status is kept from the
  // look that reaped it.
  std::optional<process::ExitStatus> ended;
  for (;;) {
    auto state = child->try_wait();
    ASSERT_TRUE(state.has_value()) << state.error();
    if (*state) {
      ended = **state;
      break;
    }
    if (testing::read_file(mounts).find(first) != std::string::npos) break;
  }
  for (int i = files - 1; i >= files / 2; --i) ::unlink(name(i).c_str());

  std::string out = read_until_end(child->stdout_pipe().get());
  std::string err = read_until_end(child->stderr_pipe().get());
  auto status = ended ? Result<process::ExitStatus>(*ended) : child->wait();
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_TRUE(status->success()) << err;
  EXPECT_EQ(out, "writable\n") << err;
  EXPECT_EQ(testing::read_file(name(0)), "x\n");
}

const std::string kStarter = std::string(PELLAKIN_FAKES_DIR) + "/sandbox_starter";

// A program started the engine's way reaches nothing of the engine by any path: not its
// environment, working folder, root or descriptors through /proc (its process id, or walking up
// the parents), not the owner's socket, not the data folder's files; it cannot trace the engine
// nor make a read-only folder writable again. The workspace, the tools and the bridge's socket
// stay usable.
void check_engine_out_of_reach(std::optional<uid_t> as) {
  SandboxWorld w(as);
  w.listen_on_engine_socket();
  const std::string master = "master-key-never-inside-0001", keychain = "KEYCHAIN-SECRET-7f3a";
  { std::ofstream(w.data + "/keychain.key", std::ios::trunc) << keychain; }
  if (as) {
    for (const char* sock : {"/ipc.sock", "/owner.sock"}) EXPECT_EQ(::lchown((w.data + sock).c_str(), *as, *as), 0);
  }
  const std::string proc = "/proc/{starter}";
  const std::vector<std::pair<std::string, std::string>> denied = {
      {"up", "environ"},
      {"up", "root" + w.data + "/keychain.key"},
      {"up", "cwd/keychain.key"},
      {"up", "fd/3"},
      {"read", proc + "/environ"},
      {"read", proc + "/root" + w.data + "/keychain.key"},
      {"read", proc + "/cwd/keychain.key"},
      {"read", proc + "/fd/3"},
      {"connect", w.data + "/owner.sock"},
      {"connect", proc + "/root" + w.data + "/owner.sock"},
      {"connect", proc + "/cwd/owner.sock"},
      {"write", w.data + "/pellakin.sqlite3"},
      {"write", proc + "/root" + w.data + "/pellakin.sqlite3"},
      {"write", proc + "/cwd/pellakin.sqlite3"},
      {"ptrace", "{starter}"},
      {"remount", w.data},
      {"env", "PELLAKIN_MASTER_KEY"},
  };
  const std::vector<std::pair<std::string, std::string>> allowed = {
      {"write", w.ws + "/main.c"}, {"tool", "git"}, {"connect", w.data + "/ipc.sock"}};

  process::Command cmd(as ? "setpriv" : kStarter);
  if (as) cmd.args({"--reuid=" + std::to_string(*as), "--regid=" + std::to_string(*as), "--clear-groups", "--", kStarter});
  cmd.arg(w.data).arg(kProgram).args(sandbox_exec_args(w.profile(AgentClass::Local))).arg(kAgent);
  for (const auto& acts : {denied, allowed}) {
    for (const auto& [action, path] : acts) cmd.arg(action).arg(path);
  }
  cmd.cwd(w.ws).env("PELLAKIN_MASTER_KEY", master);
  auto run = process::run(cmd, {.timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(run.has_value()) << run.error();
  EXPECT_TRUE(run->status.success()) << run->err;
  auto lines = output_lines(run->out);
  ASSERT_FALSE(lines.empty()) << run->err;
  ASSERT_THAT(lines[0], StartsWith("starter "));
  const std::string starter = lines[0].substr(8);

  auto answer = [&](const std::string& action, std::string path) {
    for (auto at = path.find("{starter}"); at != std::string::npos; at = path.find("{starter}"))
      path.replace(at, 9, starter);
    for (const auto& line : lines) {
      for (std::string verdict : {"ok ", "denied "}) {
        std::string head = verdict + action + " " + path;
        if (line == head || line.starts_with(head + ":")) return line;
      }
    }
    return "(no answer to " + action + " " + path + ")";
  };
  // Lines cut short: what leaks (whole environments) need not fill the log.
  for (const auto& [action, path] : denied)
    EXPECT_TRUE(answer(action, path).starts_with("denied ")) << answer(action, path).substr(0, 300) << run->err;
  for (const auto& [action, path] : allowed)
    EXPECT_TRUE(answer(action, path).starts_with("ok ")) << answer(action, path).substr(0, 300) << run->err;
  EXPECT_EQ(run->out.find(master), std::string::npos) << "the master key was read inside";
  EXPECT_EQ(run->out.find(keychain), std::string::npos) << "the keychain file was read inside";
  EXPECT_EQ(testing::read_file(w.data + "/pellakin.sqlite3"), "DB");
  EXPECT_FALSE(std::filesystem::exists(w.data + "/.remounted"));
}

TEST(SandboxProgram, NothingOfTheEngineIsReachableAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs as root (as CI does); this run is not root";
  SKIP_WITHOUT_NAMESPACES();
  expect_alone_without_powers(std::nullopt);
  check_engine_out_of_reach(std::nullopt);
}

TEST(SandboxProgram, NothingOfTheEngineIsReachableAsAnOrdinaryUser) {
  if (::geteuid() != 0 || !process::find_executable("setpriv", "/usr/bin:/bin:/usr/sbin:/sbin"))
    GTEST_SKIP() << "needs root and setpriv to become another user";
  if (namespaces_refused(kNobody)) GTEST_SKIP() << "user namespaces are not available here";
  expect_alone_without_powers(kNobody);
  check_engine_out_of_reach(kNobody);
}

// A kernel that refuses a namespace: the program is not started, and the one line says why (the
// run reports it). Only root goes on without a user namespace, having lost every capability.
TEST(SandboxProgram, ANamespaceTheKernelRefusesStopsTheStartWithTheReason) {
  SKIP_WITHOUT_NAMESPACES();
  testing::TempDir t;
  if (::geteuid() == 0) ::chmod(t.path().c_str(), 0777);  // the ordinary user's marker goes here too
  const std::string profile = "(version 1)\n(allow default)\n(deny file-write*)";
  auto start = [&](const std::string& refused, std::optional<uid_t> as) {
    std::string marker = (t / ("started-" + refused + (as ? "-user" : "-root"))).string();
    process::Command cmd(as ? "setpriv" : PK_NAMESPACE_REFUSER);
    if (as) cmd.args({"--reuid=" + std::to_string(*as), "--regid=" + std::to_string(*as), "--clear-groups", "--", PK_NAMESPACE_REFUSER});
    cmd.args({refused, kProgram, "-p", profile, "/usr/bin/touch", marker});
    auto out = process::run(cmd, {.timeout = std::chrono::seconds(60)});
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error());
    return std::pair{out ? *out : process::Output{}, std::filesystem::exists(marker)};
  };
  struct Case {
    std::string refused;
    bool as_user;
    std::string line;
  } cases[] = {
      {"user", true,
       "pk-sandbox-exec: cannot create a user namespace: Operation not permitted (user namespaces are switched "
       "off here); nothing was started"},
      {"mount", false, "pk-sandbox-exec: cannot create a mount namespace: Operation not permitted; nothing was started"},
      {"pid", false, "pk-sandbox-exec: cannot create a process namespace: Operation not permitted; nothing was started"},
      {"pid", true, "pk-sandbox-exec: cannot create a process namespace: Operation not permitted; nothing was started"},
  };
  for (const auto& c : cases) {
    if (c.as_user && (::geteuid() != 0 || namespaces_refused(kNobody))) continue;  // the skip reasons above
    auto [out, started] = start(c.refused, c.as_user ? std::optional<uid_t>(kNobody) : std::nullopt);
    EXPECT_EQ(out.status.code, 71) << c.refused << c.as_user << out.err;
    EXPECT_EQ(out.err, c.line + "\n");
    EXPECT_FALSE(started) << c.refused << c.as_user;
  }

  // Root without a user namespace: the same containment, through capabilities it has lost.
  if (::geteuid() != 0) return;
  auto root = process::run(process::Command(PK_NAMESPACE_REFUSER)
                               .args({"user", kProgram, "-p", profile, "/bin/sh", "-c",
                                      "echo /proc/[0-9]*; grep -E '^(CapEff|CapBnd|NoNewPrivs)' /proc/self/status; "
                                      "mount -o remount,rw / 2>/dev/null && echo remounted || :"})
                               .cwd(t.path().string()),
                           {.timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(root.has_value()) << root.error();
  EXPECT_TRUE(root->status.success()) << root->err;
  EXPECT_EQ(root->out, "/proc/1 /proc/2\nCapEff:\t0000000000000000\nCapBnd:\t0000000000000000\nNoNewPrivs:\t1\n")
      << root->err;
}

TEST(SandboxProgram, TheEngineCheckAcceptsEveryProfileItBuilds) {
  SKIP_WITHOUT_NAMESPACES();
  SandboxWorld w;
  for (auto cls : {AgentClass::Local, AgentClass::ConnectorCoding, AgentClass::ConnectorOther}) {
    for (bool broad : {false, true}) {
      SandboxProfile p = w.profile(cls, broad);
      EXPECT_EQ(probe_sandbox_profile(kProgram, p), std::nullopt) << static_cast<int>(cls) << broad;
    }
  }
}


// The user's MCP servers in ~/.claude.json (at its top and under a project) keep their keys in
// "env" and "headers": the run's own copy holds every server and name with those values
// emptied, the rest as the user's file has it; a file that does not read as JSON is copied as an
// empty object. The user's file stays as it was.
TEST(SandboxProgram, TheRunsCopyOfClaudesStateHoldsNoServerKeyForAnyUser) {
  SKIP_WITHOUT_NAMESPACES();
  const std::string users =
      R"({"numStartups": 3, "mcpServers": {"mail": {"command": "mail-mcp", "args": ["--x"], )"
      R"("env": {"API_KEY": "k-top-1", "N": 5}}, "remote": {"type": "http", "url": "https://m.example/mcp", )"
      R"("headers": {"Authorization": "Bearer k-head-2", "X-K\"ey": ["k-head-3"]}}}, )"
      R"("projects": {"/p/q": {"allowedTools": ["env"], "env": {"KEEP": "plain"}, )"
      R"("mcpServers": {"x": {"command": "x", "env": {"T": "k-proj-4"}}}}}})";
  const std::string copied =
      R"({"numStartups": 3, "mcpServers": {"mail": {"command": "mail-mcp", "args": ["--x"], )"
      R"("env": {"API_KEY": "", "N": ""}}, "remote": {"type": "http", "url": "https://m.example/mcp", )"
      R"("headers": {"Authorization": "", "X-K\"ey": ""}}}, )"
      R"("projects": {"/p/q": {"allowedTools": ["env"], "env": {"KEEP": "plain"}, )"
      R"("mcpServers": {"x": {"command": "x", "env": {"T": ""}}}}}})";
  const std::string broken = R"({"mcpServers": {"a": {"env": {"K": "k-bad-5"}})";
  for (auto as : users_here()) {
    SCOPED_TRACE(as ? "as uid 65534" : "as this user");
    for (const auto& [text, seen] : {std::pair{users, copied}, std::pair{broken, std::string("{}")}}) {
      SandboxWorld w(as);
      const std::string state = w.home + "/.claude.json";
      std::ofstream(state) << text;
      if (as) {
        ASSERT_EQ(::lchown(state.c_str(), *as, *as), 0);
      }
      std::vector<std::string> args = sandbox_exec_args(w.profile(AgentClass::Local));
      args.insert(args.end(), {"/bin/sh", "-c", "cat \"$HOME/.claude.json\""});
      auto out = run_sandbox(args, w.ws, as, {{"HOME", w.home}});
      EXPECT_TRUE(out.status.success()) << out.err;
      EXPECT_EQ(out.out, seen);
      std::ifstream in(state);
      EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), text);
    }
  }
}

}  // namespace
}  // namespace pellakin::sandbox
