// The git relay end to end: real git in a workspace whose origin is a GitHub address, the relay
// around it (pk-relay-harness stands in for the turn), and a scripted GitHub that serves bare
// repositories through `git http-backend` and insists on the owner's token.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "base/crypto/base64.hpp"
#include "base/crypto/sha1.hpp"
#include "base/process/process.hpp"
#include "base/testing/eventually.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/testing/engine_process.hpp"
#include "engine/testing/git_repo.hpp"
#include "engine/tests/support/scratch_dir.hpp"

namespace pellakin::e2e {
namespace {

using namespace pellakin::testing;
namespace stdfs = std::filesystem;

constexpr const char* relay_token = "ghs_relaytoken";

// git with no configuration of the machine's or the user's, committing as the agent.
process::Command& agent_git_env(process::Command& c) {
  return c.env("GIT_CONFIG_NOSYSTEM", "1")
      .env("GIT_CONFIG_GLOBAL", "/dev/null")
      .env("GIT_TERMINAL_PROMPT", "0")
      .env("GIT_AUTHOR_NAME", "Agent")
      .env("GIT_AUTHOR_EMAIL", "agent@example.com")
      .env("GIT_COMMITTER_NAME", "Agent")
      .env("GIT_COMMITTER_EMAIL", "agent@example.com");
}

process::Command plain_git(const stdfs::path& folder, const std::vector<std::string>& args) {
  process::Command git("/usr/bin/git");
  agent_git_env(git.args(args).cwd(folder.string()));
  return git;
}

std::string git_out(const stdfs::path& folder, const std::vector<std::string>& args) {
  auto out = process::run(plain_git(folder, args));
  EXPECT_TRUE(out && out->status.success()) << "git " << args.front() << ": " << (out ? out->err : out.error());
  if (!out) return "";
  std::string text = out->out;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The scripted GitHub, serving ROOT/repos until this object goes.
class GitHubFake {
 public:
  GitHubFake(const stdfs::path& root) : root_(root) {
    stdfs::create_directories(root / "repos");
    process::Command fake("/usr/bin/python3");
    fake.args({std::string(PELLAKIN_FAKES_DIR) + "/fake_github_git", root.string(), relay_token})
        .std_in(process::Stdio::pipe)
        .std_out(process::Stdio::pipe)
        .std_err(process::Stdio::inherit);
    auto child = fake.spawn();
    if (!child) return;
    child_ = std::move(*child);
    char c;
    while (::read(child_.stdout_pipe().get(), &c, 1) == 1 && c != '\n') port_.push_back(c);
  }
  std::string url() const { return "http://127.0.0.1:" + port_; }
  void stop() {
    child_.stdin_pipe().reset();
    (void)child_.wait();
  }
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream log(root_ / "requests.jsonl");
    for (std::string line; std::getline(log, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  int receive_pack_posts() const {
    int n = 0;
    for (const auto& r : requests()) n += r["method"] == "POST" && r["path"].get<std::string>().ends_with("/git-receive-pack");
    return n;
  }

 private:
  stdfs::path root_;
  process::Child child_;
  std::string port_;
};

struct HarnessRun {
  int code = -1;
  std::string out;  // the harness's and the program's output together
};

class GitRelayE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    bare_ = dir_ / "github/repos/acme/tool.git";
    stdfs::create_directories(bare_);
    git_out(bare_, {"init", "-q", "--bare"});
    workspace_ = dir_ / "work";
    stdfs::create_directories(workspace_);
    git_out(workspace_, {"init", "-q", "-b", "main"});
    commit("first");
    git_out(workspace_, {"remote", "add", "origin", "https://github.com/acme/tool.git"});
    counting_git_ = dir_.write("counting-git", "#!/bin/sh\necho \"$*\" >> \"$0.log\"\nexec /usr/bin/git \"$@\"\n", 0755);
  }

  std::string commit(const std::string& name) {
    put_file(workspace_ / (name + ".txt"), name + "\n");
    git_out(workspace_, {"add", "-A"});
    git_out(workspace_, {"commit", "-q", "-m", name});
    return head();
  }
  std::string head() { return git_out(workspace_, {"rev-parse", "HEAD"}); }
  std::string remote_ref(const std::string& ref) {
    auto out = process::run(plain_git(bare_, {"rev-parse", "--verify", "-q", ref}));
    std::string text = out ? out->out : "";
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  // Puts the workspace's HEAD on GitHub's feature branch directly, not through the relay.
  void seed_feature() { git_out(workspace_, {"push", "-q", bare_.string(), "HEAD:refs/heads/feature"}); }
  std::string cat_file_runs() {
    std::ifstream log(counting_git_.string() + ".log");
    std::string all((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    return all;
  }

  process::Command harness(const std::string& script, const std::vector<std::string>& extra = {}) {
    process::Command run(PK_RELAY_HARNESS);
    run.args({"--data-dir", (dir_ / "data").string(), "--workspace", workspace_.string(), "--slug", "acme/tool",
              "--branch", "feature", "--upstream", github_.url(), "--token", relay_token, "--git",
              counting_git_.string()})
        .args(extra);
    if (walled_) {
      // The engine's sandbox program lies beside the engine; the walls make names in the home.
      stdfs::create_directories(dir_ / "home");
      run.arg("--walled").env("PELLAKIN_TEST_EXE_PATH", engine_bin()).env("HOME", (dir_ / "home").string());
    }
    run.args({"--", "/bin/sh", "-c", script}).cwd(workspace_.string());
    agent_git_env(run).env("PROBE", std::string(PELLAKIN_FAKES_DIR) + "/relay_probe.py").stderr_to_stdout();
    return run;
  }
  HarnessRun run_harness(const std::string& script, const std::vector<std::string>& extra = {}) {
    auto out = process::run(harness(script, extra), {.timeout = std::chrono::minutes(3)});
    EXPECT_TRUE(out.has_value());
    if (!out) return {};
    return {out->status.code, out->out};
  }
  std::string pushed_line(const std::string& run, const std::string& shared) {
    return "pushed: " + run + " " + shared + "\n";
  }
  // A clone of the workspace at `other`, with a commit of its own on top: its id.
  std::string commit_elsewhere(const stdfs::path& other) {
    git_out(dir_.path(), {"clone", "-q", workspace_.string(), other.string()});
    put_file(other / "elsewhere.txt", "elsewhere\n");
    git_out(other, {"add", "-A"});
    git_out(other, {"-c", "user.name=O", "-c", "user.email=o@example.com", "commit", "-q", "-m", "elsewhere"});
    return git_out(other, {"rev-parse", "HEAD"});
  }
  // What the relay answers the run's own push of feature from `old_id` to `new_id`.
  std::string probe_push(const std::string& old_id, const std::string& new_id) {
    std::string commands = old_id + " " + new_id + " refs/heads/feature" + std::string(1, '\0') + "report-status";
    char length[5];
    std::snprintf(length, sizeof length, "%04zx", commands.size() + 5);
    std::string body = std::string(length) + commands + "\n0000";
    std::string request = "POST /{id}/repo/git-receive-pack HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
    put_file(dir_ / "requests.json", nlohmann::json::array({{{"name", "push"}, {"send", request}}}).dump());
    stdfs::create_directories(dir_ / "probe");
    auto run = run_harness("/usr/bin/python3 \"$PROBE\" " + (dir_ / "requests.json").string() + " " +
                           (dir_ / "probe").string());
    EXPECT_EQ(run.code, 0) << run.out;
    return read_file(dir_ / "probe/push");
  }

  TempDir dir_;
  GitHubFake github_{dir_ / "github"};
  stdfs::path bare_, workspace_, counting_git_;
  bool walled_ = false;  // the workspace is a service agent's, whose runs are walled
};

TEST_F(GitRelayE2E, FastForwardPushReachesGitHubWithTheTokenAndIsRecorded) {
  seed_feature();
  std::string tip = commit("second");
  auto run = run_harness("git push origin HEAD:feature");
  EXPECT_EQ(run.code, 0) << run.out;
  EXPECT_EQ(remote_ref("refs/heads/feature"), tip);
  EXPECT_TRUE(run.out.ends_with(pushed_line(tip, tip))) << run.out;
  std::string expected = "Basic " + crypto::base64_encode(std::string("x-access-token:") + relay_token);
  auto requests = github_.requests();
  ASSERT_FALSE(requests.empty());
  for (const auto& r : requests) EXPECT_EQ(r["headers"]["Authorization"], expected) << r.dump();
  EXPECT_NE(cat_file_runs().find("cat-file --batch"), std::string::npos);
}

TEST_F(GitRelayE2E, CreatingTheBranchOnAnEmptyRemoteNeedsNoAncestryWalk) {
  std::string tip = head();
  auto run = run_harness("git push origin HEAD:feature");
  EXPECT_EQ(run.code, 0) << run.out;
  EXPECT_EQ(remote_ref("refs/heads/feature"), tip);
  EXPECT_TRUE(run.out.ends_with(pushed_line(tip, tip))) << run.out;
  EXPECT_EQ(cat_file_runs().find("cat-file"), std::string::npos) << cat_file_runs();
}

TEST_F(GitRelayE2E, FetchAndCloneWithBothProtocolVersionsAndAChunkedPush) {
  seed_feature();
  std::string seeded = head();
  auto run = run_harness(
      "set -e; for v in 0 2; do git -c protocol.version=$v clone -q -b feature https://github.com/acme/tool.git "
      "../clone$v; git -c protocol.version=$v fetch -q origin feature; done; "
      "head -c 1048576 /dev/urandom > big.bin; git add big.bin; git commit -q -m big; "
      "git -c http.postBuffer=65536 push origin HEAD:feature");
  EXPECT_EQ(run.code, 0) << run.out;
  for (const char* clone : {"clone0", "clone2"}) {
    EXPECT_EQ(git_out(dir_ / clone, {"rev-parse", "HEAD"}), seeded) << clone;
  }
  std::string tip = head();
  EXPECT_EQ(remote_ref("refs/heads/feature"), tip);
  EXPECT_EQ(git_out(bare_, {"cat-file", "-s", "feature:big.bin"}), "1048576");
  EXPECT_TRUE(run.out.ends_with(pushed_line(tip, tip))) << run.out;
  bool saw_v2 = false, saw_big_post = false;
  for (const auto& r : github_.requests()) {
    for (const auto& [name, value] : r["headers"].items()) {
      saw_v2 = saw_v2 || (name == "git-protocol" && value == "version=2");
    }
    saw_big_post = saw_big_post || (r["method"] == "POST" && r["body_bytes"].get<int>() > 1048576);
  }
  EXPECT_TRUE(saw_v2);
  EXPECT_TRUE(saw_big_post);
}

TEST_F(GitRelayE2E, PushesThePolicyRefusesNeverReachGitHub) {
  seed_feature();
  std::string seeded = head();
  commit("second");
  git_out(workspace_, {"checkout", "-q", "--orphan", "elsewhere"});
  commit("unrelated");
  struct Case {
    std::string script;
    std::vector<std::string> texts;
  };
  const std::string refused = "remote: Refused on this computer before reaching GitHub.";
  std::vector<Case> cases = {
      {"git push -f origin HEAD:feature", {refused, "[remote rejected]", "(not a fast-forward)"}},
      {"git push origin HEAD:other", {refused, "(only the project's branch may be pushed)"}},
      {"git push origin :feature", {refused, "(deleting the branch is not allowed)"}},
      {"git clone -q --depth 1 -b feature https://github.com/acme/tool.git ../shallow && cd ../shallow && "
       "echo x > x.txt && git add x.txt && git commit -q -m x && git push origin HEAD:feature",
       {"pushes from a shallow clone are not allowed here. Refused on this computer before reaching GitHub."}},
  };
  for (const auto& c : cases) {
    auto run = run_harness(c.script);
    EXPECT_NE(run.code, 0) << c.script;
    for (const auto& text : c.texts) EXPECT_NE(run.out.find(text), std::string::npos) << c.script << "\n" << run.out;
    EXPECT_TRUE(run.out.ends_with(pushed_line("-", "-"))) << run.out;
  }
  EXPECT_EQ(remote_ref("refs/heads/feature"), seeded);
  EXPECT_EQ(remote_ref("refs/heads/other"), "");
  EXPECT_EQ(github_.receive_pack_posts(), 0);
}

// A loose object whose bytes name the remote tip as parent but do not hash to its id.
std::string plant_forged_commit(const stdfs::path& objects, const std::string& tree, const std::string& parent) {
  std::string content = "tree " + tree + "\nparent " + parent +
                        "\nauthor A <a@example.com> 1 +0000\ncommitter A <a@example.com> 1 +0000\n\nforged\n";
  std::string object = "commit " + std::to_string(content.size()) + std::string(1, '\0') + content;
  std::string id = crypto::sha1_hex("not the object's bytes");
  stdfs::path raw = objects.parent_path() / "forged.raw", loose = objects / id.substr(0, 2) / id.substr(2);
  put_file(raw, object);
  stdfs::create_directories(loose.parent_path());
  process::Command deflate("/usr/bin/python3");
  deflate.args({"-c", "import sys, zlib; open(sys.argv[2], 'wb').write(zlib.compress(open(sys.argv[1], 'rb').read()))",
                raw.string(), loose.string()});
  auto done = process::run(deflate);
  EXPECT_TRUE(done && done->status.success());
  return id;
}

TEST_F(GitRelayE2E, AForgedParentLineDoesNotMakeAFastForward) {
  seed_feature();
  std::string tip = head();
  std::string forged =
      plant_forged_commit(workspace_ / ".git/objects", git_out(workspace_, {"rev-parse", "HEAD^{tree}"}), tip);
  // git itself hands the forged bytes out unchecked: only the relay's own check stops them.
  EXPECT_NE(git_out(workspace_, {"cat-file", "-p", forged}).find("parent " + tip), std::string::npos);
  // Inside a walled run's walls as well: the bytes are checked there too.
  for (bool walled : {false, true}) {
    walled_ = walled;
    std::string answer = probe_push(tip, forged);
    EXPECT_NE(answer.find("ng refs/heads/feature not a fast-forward\n"), std::string::npos) << walled << answer;
  }
  EXPECT_EQ(github_.receive_pack_posts(), 0);
}

// The run points the workspace's objects at another repository of the machine, holding a commit
// on top of GitHub's tip: the walk reads the workspace's objects alone, so the push of that commit
// is not a fast-forward and never reaches GitHub.
TEST_F(GitRelayE2E, TheWalkFollowsNoAlternatesTheRunWrites) {
  seed_feature();
  std::string tip = head();
  stdfs::path other = dir_ / "other";
  std::string outside = commit_elsewhere(other);
  put_file(workspace_ / ".git/objects/info/alternates", (other / ".git/objects").string() + "\n");
  ASSERT_EQ(git_out(workspace_, {"cat-file", "-t", outside}), "commit");  // git itself now finds it
  std::string answer = probe_push(tip, outside);
  EXPECT_NE(answer.find("ng refs/heads/feature not a fast-forward\n"), std::string::npos) << answer;
  EXPECT_EQ(github_.receive_pack_posts(), 0);
  // Nothing of the walk's borrowing stays in the relay's folder.
  for (const auto& entry : stdfs::directory_iterator(dir_ / "data/git-gate"))
    EXPECT_FALSE(entry.path().filename().string().starts_with("objects-")) << entry.path();
}

// Where a walled run may write the workspace, the walk's git runs inside that run's walls: the
// run links the workspace's pack folder to another repository of the machine, holding a commit
// on top of GitHub's tip, and the walk finds nothing through the link, while the workspace's own
// commits still push.
TEST_F(GitRelayE2E, TheWalkInsideTheWallsFollowsNoLinkOutOfThem) {
  walled_ = true;
  seed_feature();
  std::string tip = commit("second");
  auto pushed = run_harness("git push origin HEAD:feature");
  EXPECT_EQ(pushed.code, 0) << pushed.out;
  ASSERT_EQ(remote_ref("refs/heads/feature"), tip);
  EXPECT_NE(cat_file_runs().find("cat-file --batch"), std::string::npos);
  // In the home, which the run cannot read.
  const stdfs::path other = dir_ / "home/other";
  std::string outside = commit_elsewhere(other);
  git_out(other, {"repack", "-q", "-a", "-d"});
  stdfs::remove_all(workspace_ / ".git/objects/pack");
  stdfs::create_directory_symlink(other / ".git/objects/pack", workspace_ / ".git/objects/pack");
  ASSERT_EQ(git_out(workspace_, {"cat-file", "-t", outside}), "commit");  // git itself now finds it
  int posts = github_.receive_pack_posts();
  std::string answer = probe_push(tip, outside);
  EXPECT_NE(answer.find("ng refs/heads/feature not a fast-forward\n"), std::string::npos) << answer;
  EXPECT_EQ(github_.receive_pack_posts(), posts);
  EXPECT_EQ(remote_ref("refs/heads/feature"), tip);
}

TEST_F(GitRelayE2E, OnlyTheAgentsOwnProcessesGetIn) {
  seed_feature();
  stdfs::path url_file = dir_ / "relay-url", done = dir_ / "done", early = dir_ / "early";
  // Before the harness stores the program's pid, even the program's own git is refused.
  auto background = harness("git ls-remote \"$PELLAKIN_RELAY_URL\" > " + early.string() + " 2>&1; touch " +
                                (dir_ / "stored").string() + "; echo \"$PELLAKIN_RELAY_URL\" > " +
                                url_file.string() + "; while [ ! -e " + done.string() + " ]; do sleep 0.05; done",
                            {"--pid-after", (dir_ / "stored").string()})
                        .std_out(process::Stdio::null);
  auto child = background.spawn();
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(eventually([&] { return stdfs::exists(url_file) && stdfs::file_size(url_file) > 0; }));
  std::string url = read_file(url_file);
  url.pop_back();
  auto outside = process::run(plain_git(workspace_, {"ls-remote", url}));
  put_file(done, "");
  (void)child->wait();
  ASSERT_TRUE(outside.has_value());
  EXPECT_NE(outside->status.code, 0);
  EXPECT_NE(outside->err.find("403"), std::string::npos) << outside->err;
  EXPECT_NE(read_file(early).find("403"), std::string::npos) << read_file(early);
  EXPECT_TRUE(github_.requests().empty());
}

TEST_F(GitRelayE2E, RequestBytesAtTheLimits) {
  stdfs::path gate = dir_ / "data/git-gate";
  std::string big_head = "GET /{id}/repo/info/refs?service=git-upload-pack HTTP/1.1\r\n";
  // "{id}" grows by 60 bytes when the probe fills in the relay id.
  // Header values stay within their 1000 bytes; the last line fills the head to `total`.
  auto head_of = [&big_head](std::size_t total) {
    std::string head = big_head;
    while (total - 60 - head.size() > 1012) head += "X-Fill: " + std::string(990, 'a') + "\r\n";
    return head + "X-Fill: " + std::string(total - 60 - head.size() - 2 - 10, 'a') + "\r\n\r\n";
  };
  std::string chunked = "POST /{id}/repo/git-upload-pack HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1a;ext\r\n" +
                        std::string(26, 'z') + "\r\n0\r\n\r\n";
  auto requests = nlohmann::json::array({
      {{"name", "big_head"}, {"send", head_of(32769)}},
      {{"name", "head_at_limit"}, {"send", head_of(32768)}},
      {{"name", "wrong_id"}, {"send", "GET /0000/repo/info/refs?service=git-upload-pack HTTP/1.1\r\n\r\n"}},
      {{"name", "chunked"}, {"send", chunked}},
      {{"name", "too_long"},
       {"send", "POST /{id}/repo/git-upload-pack HTTP/1.1\r\nContent-Length: 4294967297\r\n\r\n"},
       {"list", gate.string()}},
      {{"name", "deploy"}, {"send", "POST /{id}/deploy HTTP/1.1\r\n\r\n"}},
  });
  put_file(dir_ / "requests.json", requests.dump());
  stdfs::create_directories(dir_ / "probe");
  auto run = run_harness("/usr/bin/python3 \"$PROBE\" " + (dir_ / "requests.json").string() + " " + (dir_ / "probe").string());
  EXPECT_EQ(run.code, 0) << run.out;
  auto answer = [&](const std::string& name) { return read_file(dir_ / "probe" / name); };
  EXPECT_EQ(answer("big_head"), "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(answer("head_at_limit").starts_with("HTTP/1.1 200 Relayed\r\n")) << answer("head_at_limit");
  EXPECT_EQ(answer("wrong_id"), "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(answer("deploy"), "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(answer("chunked").starts_with("HTTP/1.1 ")) << answer("chunked");
  EXPECT_NE(answer("chunked").find(" Relayed\r\n"), std::string::npos) << answer("chunked");
  EXPECT_EQ(answer("too_long"), "");
  EXPECT_EQ(answer("too_long.list"), "check.git\n");
  int chunked_bodies = 0;
  for (const auto& r : github_.requests()) {
    if (r["method"] == "POST") {
      EXPECT_EQ(r["body_bytes"], 26);
      EXPECT_EQ(r["headers"]["Content-Length"], "26");
      ++chunked_bodies;
    }
  }
  EXPECT_EQ(chunked_bodies, 1);
}

class GitRelayDeployE2E : public GitRelayE2E {
 protected:
  void SetUp() override {
    GitRelayE2E::SetUp();
    stdfs::create_directories(dir_ / "data");
    stdfs::create_directories(dir_ / "out");
    stdfs::create_directories(scratch_.path() / "tools/deploy");
  }
  std::string script(const std::string& body) {
    auto path = scratch_.path() / "tools/deploy/deploy.sh";
    put_file(path, "#!/bin/sh\n" + body);
    stdfs::permissions(path, stdfs::perms::owner_all);
    return path.string();
  }
  std::string entry(const std::string& program, const std::string& env = "{}") {
    return "{\"" + stdfs::canonical(workspace_).string() + "\": {\"command\": [\"" + program + "\"], \"env\": " + env +
           "}}";
  }
  void store(const std::string& json) { put_file(dir_ / "data/deploy.json", json); }
  // Asks the deploy address into out/NAME.
  std::string ask(const std::string& name) {
    return "curl -s --noproxy '*' -X POST \"$PELLAKIN_DEPLOY_URL\" > " + (dir_ / "out" / name).string() + "; ";
  }
  std::string answer(const std::string& name) { return read_file(dir_ / "out" / name); }
  std::string log() { return stdfs::exists(dir_ / "data/deploy.log") ? read_file(dir_ / "data/deploy.log") : ""; }

  ScratchDir scratch_;
};

TEST_F(GitRelayDeployE2E, ThePushedCommitIsDeployedOnceWithItsVerdict) {
  seed_feature();
  store(entry(script("echo \"deploying with $TOKEN\"\n"), R"({"TOKEN": "abcd1234"})"));
  std::string tip = commit("second");
  auto run = run_harness(ask("before") + "git push -q origin HEAD:feature; " + ask("after") + ask("again"),
                         {"--deploy", "--task", "7"});
  EXPECT_EQ(run.code, 0) << run.out;
  EXPECT_EQ(answer("before"),
            "deploy: refused\nNothing was pushed in this run. Push first (git push origin HEAD:feature), then ask "
            "again.\n");
  const std::string verdict = "deploy: done, green\nexit: 0\nlast lines of its output:\ndeploying with [REDACTED]\n";
  EXPECT_EQ(answer("after"), verdict + "\n");
  EXPECT_EQ(answer("again"), verdict + "\n");
  EXPECT_EQ(log(), "task 7 commit " + tip + "\n" + verdict + "\n\n");
}

TEST_F(GitRelayDeployE2E, ATimedOutDeployLeavesNothingOfItsGroupRunning) {
  seed_feature();
  std::string group_file = (dir_ / "group").string();
  store(entry(script("trap '' TERM\necho $$ > " + group_file + "\nsleep 600 &\nsleep 600\n")));
  commit("second");
  auto run = run_harness("git push -q origin HEAD:feature; " + ask("late"), {"--deploy", "--deploy-limit-ms", "300"});
  EXPECT_EQ(run.code, 0) << run.out;
  EXPECT_EQ(answer("late").rfind("deploy: done, timed out\nexit: none (ended after 0 minutes)\n", 0), 0u)
      << answer("late");
  pid_t group = std::stoi(read_file(group_file));
  ASSERT_GT(group, 1);
  EXPECT_TRUE(eventually([&] { return ::kill(-group, 0) != 0 && errno == ESRCH; }));
}

TEST_F(GitRelayDeployE2E, RefusalsSayWhyAndWriteNoLogLine) {
  std::string ok = script("true\n");
  TempDir temp;  // in the temporary folders
  auto in_temp = temp.write("deploy.sh", "#!/bin/sh\ntrue\n", 0755).string();
  struct Case {
    std::string name, json, starts;
  } cases[] = {
      {"none", "{}", "deploy: refused\nNo deploy command is stored on this computer for this project"},
      {"temp", entry(in_temp), "deploy: refused\nThe stored deploy command is kept where a run could change it"},
      {"home", entry("/home/nobody/deploy.sh"), "deploy: refused\nThe stored deploy command is kept where a run"},
      {"preload", entry(ok, R"({"LD_PRELOAD": "/usr/lib/x.so"})"),
       "deploy: refused\nThe stored deploy command sets a variable that changes which program or library it loads"},
  };
  std::string steps;
  for (const auto& c : cases) {
    put_file(dir_ / (c.name + ".json"), c.json);
    steps += "cp " + (dir_ / (c.name + ".json")).string() + " " + (dir_ / "data/deploy.json").string() + "; " + ask(c.name);
  }
  seed_feature();
  commit("second");
  auto run = run_harness("git push -q origin HEAD:feature; " + steps, {"--deploy"});
  EXPECT_EQ(run.code, 0) << run.out;
  for (const auto& c : cases) EXPECT_EQ(answer(c.name).rfind(c.starts, 0), 0u) << c.name << ": " << answer(c.name);
  EXPECT_FALSE(stdfs::exists(dir_ / "data/deploy.log"));
}

TEST_F(GitRelayE2E, GitHubUnreachableIsABadGateway) {
  seed_feature();
  github_.stop();
  auto run = run_harness("git ls-remote origin");
  EXPECT_NE(run.code, 0);
  EXPECT_NE(run.out.find("502"), std::string::npos) << run.out;
}

TEST_F(GitRelayE2E, AnUpdateGitHubDeclinesIsRelayedAndNotRecorded) {
  seed_feature();
  std::string seeded = head();
  put_file(bare_ / "hooks/pre-receive", "#!/bin/sh\nexit 1\n");
  stdfs::permissions(bare_ / "hooks/pre-receive", stdfs::perms::owner_all);
  commit("second");
  auto run = run_harness("git push origin HEAD:feature");
  EXPECT_NE(run.code, 0);
  EXPECT_NE(run.out.find("(pre-receive hook declined)"), std::string::npos) << run.out;
  EXPECT_EQ(remote_ref("refs/heads/feature"), seeded);
  EXPECT_TRUE(run.out.ends_with(pushed_line("-", "-"))) << run.out;
  EXPECT_EQ(github_.receive_pack_posts(), 1);
}

}  // namespace
}  // namespace pellakin::e2e
