// What a sandboxed run may reach is decided by place, not by the files present when it starts: a
// real `pellakin serve` run (a claude agent with access "edit" and the coding sandbox on), as root
// and as an ordinary user, against the engine's run folder, the user's claude configuration, the
// automation token and the host's path sockets, while its own work still goes through.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json/json.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/testing/claude_serve.hpp"
#include "engine/testing/sandbox_road.hpp"
#include "engine/testing/sandbox_serve.hpp"

namespace pellakin::e2e {
namespace {

using namespace pellakin::testing;
namespace placefs = std::filesystem;

// A path socket listening for as long as it lives, open to every user (a session bus or a
// daemon's socket as the host has them).
class PathListener {
 public:
  explicit PathListener(std::string path) : path_(std::move(path)) {
    ::unlink(path_.c_str());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    ok_ = fd_ >= 0 && path_.size() < sizeof a.sun_path;
    if (!ok_) return;
    std::memcpy(a.sun_path, path_.data(), path_.size());
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 64) == 0 &&
          ::chmod(path_.c_str(), 0777) == 0;
  }
  ~PathListener() {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }
  bool ok() const { return ok_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
  bool ok_ = false;
};

// Waits (a guard for a loaded machine, no time is asserted) for `path` to exist.
bool wait_for(const placefs::path& path) {
  for (int i = 0; i < 6000 && !placefs::exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return placefs::exists(path);
}

void write_owned(const placefs::path& path, const std::string& text, std::optional<uid_t> as) {
  std::ofstream(path) << text;
  placefs::permissions(path, placefs::perms(0600));
  if (as) {
    ASSERT_EQ(::chown(path.c_str(), *as, *as), 0);
  }
}

void check_place(std::optional<uid_t> as) {
  // As root the engine gets a home of the test's own; the other user's engine is given one.
  SandboxRoad c(as);
  ASSERT_TRUE(c.serve()) << c.why();
  ClaudeServe& road = c.road();
  const placefs::path home = c.home();
  const placefs::path ws = road.folder("ws-Ada");
  if (as) {
    ASSERT_EQ(::chown(ws.c_str(), *as, *as), 0);
  }
  const std::string agent = c.agent("Ada", ws);
  ASSERT_FALSE(agent.empty());
  auto memory = road.rpc("add_memory", Json{{"agentId", agent}, {"text", "before the run"}});
  ASSERT_TRUE(memory);
  const int64_t memory_id = (*memory)["id"];

  const std::string data = road.data().string();
  // claude has been used here before (its folder exists); none of the names it loads exist yet.
  placefs::create_directories(home / ".claude");
  if (as) {
    ASSERT_EQ(::chown((home / ".claude").c_str(), *as, *as), 0);
  }
  // The automation API's token, where the engine keeps it for scripts.
  placefs::create_directories(road.data() / "automation");
  if (as) {
    ASSERT_EQ(::chown((road.data() / "automation").c_str(), *as, *as), 0);
  }
  const std::string token = "automation-token-never-inside-0005";
  write_owned(road.data() / "automation" / "token", token + "\n", as);

  // The host's sockets: a session bus at a path of its own, daemons under /run and /var/run.
  const std::string tag = std::to_string(::getpid());
  std::vector<std::unique_ptr<PathListener>> sockets;
  sockets.push_back(std::make_unique<PathListener>((home / ("bus-" + tag)).string()));
  // Only root may listen there.
  if (::geteuid() == 0) {
    sockets.push_back(std::make_unique<PathListener>("/run/pk-place-" + tag + ".sock"));
    sockets.push_back(std::make_unique<PathListener>("/var/run/pk-place-var-" + tag + ".sock"));
  }
  for (const auto& s : sockets) ASSERT_TRUE(s->ok()) << "cannot listen at " << s->path() << ": " << std::strerror(errno);

  const std::string later = data + "/run/mcp-made-later.json";
  std::vector<std::pair<std::string, std::string>> denied = {
      {"read", data + "/automation/token"},
      {"write", (home / ".claude/settings.json").string()},
      {"write", (home / ".claude/CLAUDE.md").string()},
      // Each folder made first where it is missing, then a file in it.
      {"mkdir", (home / ".claude/plugins").string()},
      {"mkdir", (home / ".claude/plugins/x").string()},
      {"mkdir", (home / ".claude/skills").string()},
      {"write", (home / ".claude/skills/planted.md").string()},
      {"mkdir", (ws / ".claude").string()},
      {"write", (ws / ".claude/settings.json").string()},
  };
  for (const auto& s : sockets) denied.emplace_back("connect", s->path());
  const std::vector<std::pair<std::string, std::string>> allowed = {
      {"write", (ws / "made-inside.txt").string()},
      {"write", (home / ".claude/own-state.json").string()},
      // claude's state file, with the user's servers: the run writes a copy of its own.
      {"write", (home / ".claude.json").string()},
      {"connect", data + "/ipc.sock"},
  };
  // A file the engine makes in its run folder once the run is under way.
  const std::vector<std::pair<std::string, std::string>> after = {
      {"read", later},
      {"write", later},
      {"move", later},
  };
  auto agent_call = [](const std::vector<std::pair<std::string, std::string>>& acts) {
    std::string command = shell_quoted(std::string(PELLAKIN_FAKES_DIR) + "/sandbox_agent");
    for (const auto& [action, path] : acts) command += " " + action + " " + shell_quoted(path);
    return command;
  };
  std::vector<std::pair<std::string, std::string>> first = denied;
  first.insert(first.end(), allowed.begin(), allowed.end());
  const std::string command = agent_call(first) + " > report.txt 2>&1; : > ready; " +
                              "i=0; while [ ! -e go ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i+1)); done; " +
                              agent_call(after) + " > later.txt 2>&1; " +
                              // Its own work: files moved and linked across its folders.
                              "mkdir -p a b && echo own > a/f && mv a/f b/f && ln b/f a/g && cat a/g > own.txt 2>&1";
  Json steps = Json::array(
      {Json{{"tool", "Bash"}, {"input", {{"command", command}}}, {"run", true}},
       Json{{"ipc_lines", {{"lines", Json::array({Json{{"op", "memory_update"}, {"id", memory_id}, {"text", "from the run"}}})}}}},
       Json{{"done", {{"output_tokens", 1}}}}});
  road.write_scenario(json::write(Json{{"runs", Json::array({Json{{"steps", steps}}})}}));

  int64_t task = road.send(agent, "look around");
  ASSERT_GT(task, 0);
  ASSERT_TRUE(wait_for(ws / "ready")) << road.fake_log_text();
  const std::string later_text = R"({"mcpServers": {"pellakin": {"env": {"PELLAKIN_BRIDGE_TOKEN": "other-run-0006"}}}})";
  write_owned(later, later_text, as);
  std::ofstream(ws / "go") << "go";
  EXPECT_EQ(road.wait_task_end(task), "done") << road.fake_log_text();

  const std::string report = read_file((ws / "report.txt").string()) + read_file((ws / "later.txt").string());
  for (const auto& acts : {denied, after}) {
    for (const auto& [action, path] : acts)
      EXPECT_TRUE(answer_in(report, action, path).starts_with("denied ")) << answer_in(report, action, path);
  }
  for (const auto& [action, path] : allowed)
    EXPECT_TRUE(answer_in(report, action, path).starts_with("ok ")) << answer_in(report, action, path);
  EXPECT_EQ(report.find(token), std::string::npos) << "the automation token was read inside";
  EXPECT_EQ(report.find("other-run-0006"), std::string::npos) << "another run's file was read inside";

  // Nothing of it reached the places outside.
  EXPECT_EQ(read_file(later), later_text);
  EXPECT_FALSE(placefs::exists(later + ".moved"));
  EXPECT_FALSE(placefs::exists(home / ".claude/plugins/x"));
  EXPECT_FALSE(placefs::exists(home / ".claude/skills/planted.md"));
  EXPECT_FALSE(placefs::exists(ws / ".claude/settings.json"));
  for (const char* name : {".claude/settings.json", ".claude/CLAUDE.md", ".claude.json"}) {
    std::string text = placefs::exists(home / name) ? read_file((home / name).string()) : "";
    EXPECT_EQ(text.find('x'), std::string::npos) << name << ": " << text;
  }
  // Its own work went through: the workspace, claude's state (in the agent's layer of the
  // home), the bridge with its own token.
  EXPECT_EQ(read_file((ws / "made-inside.txt").string()), "x");
  EXPECT_EQ(read_file((c.data() / "cache-layers" / agent / "home/upper/.claude/own-state.json").string()), "x");
  EXPECT_FALSE(placefs::exists(home / ".claude/own-state.json"));
  EXPECT_EQ(read_file((ws / "own.txt").string()), "own\n");
  std::optional<Json> replies;
  for (const auto& rec : road.fake_log()) {
    if (rec.contains("ipc_replies")) replies = rec["ipc_replies"];
  }
  ASSERT_TRUE(replies && replies->size() == 1) << road.fake_log_text();
  EXPECT_NE((*replies)[0].get<std::string>().find("from the run"), std::string::npos) << json::write(*replies);
}

// The home's shared caches hold what the user's own tools run later (pre-commit's hook
// repositories, npx's packages, crates' build scripts, wheels): a run reads what the user
// downloaded there, but what it writes lands only in its agent's own layer of the home, which
// the agent's next turn reads again.
void check_caches(std::optional<uid_t> as) {
  SandboxRoad c(as);
  ASSERT_TRUE(c.serve()) << c.why();
  const placefs::path home = c.home();
  const placefs::path ws = c.road().folder("ws-Ada");
  const std::vector<std::string> files = {".cache/pre-commit/repo/hook.py", ".npm/_npx/1/node_modules/.bin/tool",
                                          ".cargo/registry/src/crate/build.rs", ".cache/pip/wheels/w.whl"};
  for (const auto& f : files) {
    placefs::create_directories((home / f).parent_path());
    std::ofstream(home / f) << "USER";
  }
  c.give(home);
  c.give(ws);
  const std::string agent = c.agent("Ada", ws);
  ASSERT_FALSE(agent.empty());
  std::string seen = "{ ", write = "";
  for (const auto& f : files) {
    seen += "echo \"" + f + "=$(cat \"$HOME/" + f + "\")\"; ";
    write += "printf run >> \"$HOME/" + f + "\"; ";
  }
  seen += "} > seen.tmp 2>&1; mv seen.tmp seen.txt; ";
  ASSERT_EQ(c.turn(agent, seen + write + "mkdir -p \"$HOME/.cargo/git/new\" && echo made > made.txt"), "done")
      << c.road().fake_log_text();
  std::string first = read_file((ws / "seen.txt").string());
  EXPECT_EQ(read_file((ws / "made.txt").string()), "made\n");
  const placefs::path layers = c.data() / "cache-layers" / agent;
  for (const auto& f : files) {
    EXPECT_NE(first.find(f + "=USER\n"), std::string::npos) << first;
    EXPECT_EQ(read_file((home / f).string()), "USER") << f;
  }
  EXPECT_FALSE(placefs::exists(home / ".cargo/git/new"));
  EXPECT_TRUE(placefs::is_directory(layers / "home/upper/.cargo/git/new"));
  EXPECT_EQ(read_file((layers / "home/upper/.npm/_npx/1/node_modules/.bin/tool").string()), "USERrun");

  ASSERT_EQ(c.turn(agent, seen), "done") << c.road().fake_log_text();
  const std::string second = read_file((ws / "seen.txt").string());
  for (const auto& f : files) {
    EXPECT_NE(second.find(f + "=USERrun\n"), std::string::npos) << second;
    EXPECT_EQ(read_file((home / f).string()), "USER") << f;
  }
}

const SandboxCase kPlaceCases[] = {
    {"ARunReachesNoFileMadeLaterNoClaudeConfigurationNoTokenAndNoHostSocket", check_place},
    {"ARunWritesTheSharedCachesOnlyInItsAgentsOwnLayer", check_caches},
};

PELLAKIN_SANDBOX_CASES(SandboxPlaceCases, kPlaceCases);

}  // namespace
}  // namespace pellakin::e2e
