#include "engine/src/coding_git/gh_command.hpp"
#include "engine/src/coding_git/git_config_pins.hpp"
#include "engine/src/coding_git/git_output.hpp"
#include "engine/src/coding_git/git_runner.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>

#include "base/testing/temp_dir.hpp"
#include "base/testing/process_group.hpp"
#include "base/testing/scoped_env.hpp"
#include "engine/src/coding_git/git_folder_guard.hpp"
#include "engine/src/coding_git/git_walls.hpp"
#include "engine/src/coding_git/repo_lock.hpp"
#include "engine/src/db/background_checkpoints.hpp"
#include "engine/testing/coding_git_repo_names.hpp"
#include "engine/testing/engine_rows.hpp"
#include "engine/testing/test_engine.hpp"
#include "engine/src/agent_record/git_record.hpp"
#include "engine/src/rt/race.hpp"
#include "engine/src/rt/redact.hpp"
#include "engine/src/rt/sleep.hpp"

namespace pellakin::coding_git {
namespace {

using pellakin::testing::wait_gone;

using Args = std::vector<std::string>;

std::string slurp(const stdfs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write(const stdfs::path& p, const std::string& text, stdfs::perms perms = stdfs::perms::owner_read | stdfs::perms::owner_write) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p) << text;
  stdfs::permissions(p, perms);
}

constexpr auto executable = stdfs::perms::owner_all;

TEST(GitCommand, FixedOptionsComeFirstAndTheEnvironmentIsCleaned) {
  ::setenv("GIT_DIR", "/elsewhere/.git", 1);
  ::setenv("GIT_WORK_TREE", "/elsewhere", 1);
  ::setenv("GIT_INDEX_FILE", "/elsewhere/index", 1);
  ::setenv("GIT_TERMINAL_PROMPT", "1", 1);
  ::setenv("CORVESSA_RUNNER_TOKEN", "t", 1);
  process::Command off = git_command("/tmp", {"-c", "lead=1"}, false);
  process::Command on = git_command("/tmp", {}, true);
  for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_TERMINAL_PROMPT", "CORVESSA_RUNNER_TOKEN"}) {
    ::unsetenv(name);
  }

  const Args head = {"--no-optional-locks", "-c", "core.quotepath=off", "-c", "core.fsmonitor=false",
                     "-c", "core.hooksPath=/dev/null"};
  Args got(off.arguments().begin(), off.arguments().begin() + 7);
  EXPECT_EQ(got, head);
  EXPECT_EQ(Args(off.arguments().end() - 2, off.arguments().end()), (Args{"-c", "lead=1"}));
  EXPECT_EQ(Args(on.arguments().begin(), on.arguments().begin() + 5), Args(head.begin(), head.begin() + 5));
  EXPECT_EQ(std::count(on.arguments().begin(), on.arguments().end(), "core.hooksPath=/dev/null"), 0);
  EXPECT_EQ(std::count(off.arguments().begin(), off.arguments().end(), "protocol.allow=never"), 1);

  EXPECT_FALSE(off.env_value("GIT_DIR"));
  EXPECT_FALSE(off.env_value("GIT_WORK_TREE"));
  EXPECT_FALSE(off.env_value("GIT_INDEX_FILE"));
  EXPECT_FALSE(off.env_value("CORVESSA_RUNNER_TOKEN"));
  EXPECT_EQ(off.env_value("GIT_TERMINAL_PROMPT"), "0");
  // The system's configuration is the user's: no run can write it.
  EXPECT_FALSE(off.env_value("GIT_CONFIG_NOSYSTEM"));
}

TEST(GitRunner, ParentGitLocationDoesNotReachGit) {
  testing::TempDir tmp;
  stdfs::path repo = make_repo(tmp / "repo");
  make_repo(tmp / "other");
  ::setenv("GIT_DIR", (tmp / "other" / ".git").c_str(), 1);
  auto top = rt::block_on(git_output_text(repo.string(), {}, {"rev-parse", "--show-toplevel"}));
  ::unsetenv("GIT_DIR");
  ASSERT_TRUE(top);
  EXPECT_EQ(stdfs::canonical(std::string(*top).substr(0, top->size() - 1)), stdfs::canonical(repo));
}

// The configuration a parent hands git in the environment (a `git -c` that started the engine, a
// GIT_CONFIG_COUNT list) reaches none of the engine's gits, gh's git included, whose pins stay.
TEST(GitRunner, ParentGitConfigurationDoesNotReachGit) {
  testing::TempDir tmp;
  stdfs::path repo = make_repo(tmp / "repo");
  pellakin::testing::ScopedEnv parameters("GIT_CONFIG_PARAMETERS", "'parent.parameters'='1'");
  pellakin::testing::ScopedEnv count("GIT_CONFIG_COUNT", "1");
  pellakin::testing::ScopedEnv key("GIT_CONFIG_KEY_0", "parent.count");
  pellakin::testing::ScopedEnv value("GIT_CONFIG_VALUE_0", "1");
  pellakin::testing::ScopedEnv beyond("GIT_CONFIG_KEY_99", "parent.beyond");
  auto listed = rt::block_on(git_output_text(repo.string(), {}, {"config", "--list"}));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->find("parent."), std::string::npos) << *listed;

  process::Command gh("/usr/bin/git");
  pin_git_config(gh, repo.string(), {"-c", "ours.pin=1"});
  gh.args({"config", "--list"}).cwd(repo.string()).std_out(process::Stdio::pipe);
  for (const char* name : {"GIT_CONFIG_PARAMETERS", "GIT_CONFIG_KEY_99"}) EXPECT_FALSE(gh.env_value(name)) << name;
  auto ran = process::run(std::move(gh));
  ASSERT_TRUE(ran && ran->status.success());
  EXPECT_EQ(ran->out.find("parent."), std::string::npos) << ran->out;
  EXPECT_NE(ran->out.find("ours.pin=1"), std::string::npos) << ran->out;
}

TEST(CommandOutput, CodesSignalsAndStartFailures) {
  auto run = [](process::Command c) { return rt::block_on(process::command_output(std::move(c), std::chrono::seconds(20))); };
  auto ok = run(std::move(process::Command("/bin/sh").args({"-c", "printf out; printf err >&2; exit 3"})));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->out, "out");
  EXPECT_EQ(ok->err, "err");
  EXPECT_EQ(ok->code, 3);
  EXPECT_FALSE(ok->success());

  auto killed = run(std::move(process::Command("/bin/sh").args({"-c", "kill -9 $$"})));
  ASSERT_TRUE(killed);
  EXPECT_FALSE(killed->code);

  auto lossy = run(std::move(process::Command("/bin/sh").args({"-c", "printf 'a\\377b'"})));
  ASSERT_TRUE(lossy);
  EXPECT_EQ(lossy->out, "a\xef\xbf\xbd" "b");

  auto missing = run(process::Command("/no/such/program"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error(), process::timed_out_text);
}

// Input of any length reaches the child whole; a child that never reads it still ends.
TEST(CommandOutput, InputReachesTheChildWhole) {
  const std::string input(300000, 'm');
  auto echoed = rt::block_on(process::command_output(process::Command("/bin/cat"), std::chrono::seconds(20), input));
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->out.size(), input.size());
  EXPECT_EQ(echoed->out, input);
  auto unread = rt::block_on(process::command_output(process::Command("/bin/true"), std::chrono::seconds(20), input));
  ASSERT_TRUE(unread);
  EXPECT_TRUE(unread->success());
}

TEST(CommandOutput, TimeLimitKillsTheWholeGroup) {
  testing::TempDir tmp;
  stdfs::path pidfile = tmp / "pid";
  process::Command c("/bin/sh");
  c.args({"-c", "sleep 60 & echo $! > " + pidfile.string() + "; wait"});
  auto out = rt::block_on(process::command_output(std::move(c), std::chrono::milliseconds(300)));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "The command timed out");
  pid_t grandchild = std::stoi(slurp(pidfile));
  EXPECT_TRUE(wait_gone(grandchild));
}

TEST(GitOutputText, FailedGitGivesNothingEvenWithOutput) {
  testing::TempDir tmp;
  tmp.write("a", "one\n");
  tmp.write("b", "two\n");
  // diff --exit-code prints the difference and exits 1.
  auto direct = rt::block_on(git_output(tmp.path().string(), {}, {"diff", "--no-index", "--exit-code", "a", "b"}));
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->code, 1);
  EXPECT_NE(direct->out.find("+two"), std::string::npos);
  EXPECT_FALSE(rt::block_on(git_output_text(tmp.path().string(), {}, {"diff", "--no-index", "--exit-code", "a", "b"})));
}

TEST(GitOutputLines, LastEightLinesOfTheRightStreamRedacted) {
  process::CommandOutput many;
  for (int i = 1; i <= 12; ++i) many.err += "line " + std::to_string(i) + "\n\n  \n";
  EXPECT_EQ(git_output_lines(many), "line 5\nline 6\nline 7\nline 8\nline 9\nline 10\nline 11\nline 12");

  process::CommandOutput from_out{"a\r\n b \n\nc", " \n\t", 1};
  EXPECT_EQ(git_output_lines(from_out), "a\n b \nc");

  process::CommandOutput secret{"", "fatal: push failed\nremote said api_key=abc123", 128};
  EXPECT_EQ(git_output_lines(secret), "fatal: push failed\nremote said api_key=[REDACTED]");
  EXPECT_EQ(git_output_lines(process::CommandOutput{}), "");
  EXPECT_EQ(non_blank_lines("x\r\n\r\n  y  \n"), (Args{"x", "  y  "}));
}

// The branch's own name whatever else shares it (git's short form would be "heads/main"), and
// nothing where HEAD names no branch.
TEST(GitSymbolicRef, BranchOrNothingWhenDetached) {
  testing::TempDir tmp;
  stdfs::path repo = make_repo(tmp / "repo");
  EXPECT_EQ(rt::block_on(git_symbolic_ref(repo.string(), {})), "main");
  git(repo, {"tag", "main"});
  git(repo, {"update-ref", "refs/remotes/main", "HEAD"});
  EXPECT_EQ(rt::block_on(git_symbolic_ref(repo.string(), {})), "main");
  git(repo, {"checkout", "-q", "-b", "heads/main"});
  EXPECT_EQ(rt::block_on(git_symbolic_ref(repo.string(), {})), "heads/main");
  git(repo, {"symbolic-ref", "HEAD", "refs/tags/main"});
  EXPECT_FALSE(rt::block_on(git_symbolic_ref(repo.string(), {})));
  git(repo, {"checkout", "-q", "--detach", "refs/heads/main"});
  EXPECT_FALSE(rt::block_on(git_symbolic_ref(repo.string(), {})));
}

// A state whose sandboxed runs may write every folder below `root`: the engine's git there
// runs through a stand-in for the walls that only starts git.
core::CorePtr runs_write_below(const stdfs::path& data, const stdfs::path& root) {
  core::CorePtr state = pellakin::testing::open_test_core(data);
  state->git_confinement = [root = root.string()](core::Core&, const std::string& folder, const std::string& program,
                                                  const std::vector<std::string>&,
                                                  const core::GitPlace&) -> Result<std::optional<process::Command>> {
    if (!folder.starts_with(root)) return std::optional<process::Command>{};
    if (program.empty()) return std::optional<process::Command>(process::Command("/bin/true"));
    return std::optional<process::Command>(process::Command(program));
  };
  watch_git_walls(state);
  return state;
}

// Records `folder` as agent "a"'s workspace, chosen by the user: its git folder is the user's.
void choose_workspace(core::Core& state, const stdfs::path& folder) {
  auto recorded = state.with_writer([&](sqlite::Database& db) {
    pellakin::testing::add_agent(db, "a");
    pellakin::testing::exec(db, "UPDATE agents SET workspace = '" + folder.string() + "' WHERE id = 'a'");
    return agent::record_agent_git(db, "a");
  });
  ASSERT_TRUE(recorded);
}

// The engine's search path leaves out every folder in an agent's folder or led there by a link a
// run could re-point, asked again and again: a folder the user turns into a link into a workspace
// since (one moved into the workspace too, a link left in its place), and a workspace chosen
// since, leave it at once. Made below the working folder, whose
// folders no other user writes (a folder below /tmp could be re-pointed by a run at any time).
TEST(EngineSearchPath, AFolderLedIntoAnAgentsFolderSinceLeavesIt) {
  pellakin::testing::ScopedEnv here("TMPDIR", stdfs::current_path().string());
  testing::TempDir tmp;
  const stdfs::path root = stdfs::canonical(tmp.path());
  for (const auto& d : {"ws/bin", "ws2/bin", "usr/bin", "opt/bin", "nix/bin", "ws/real", "moved/bin"})
    stdfs::create_directories(root / d);
  auto state = runs_write_below(tmp.path() / "data", root / "ws");
  // As in serve: the records are kept between the database's changes.
  auto checkpoints = state->with_db([](sqlite::Database& db) { return db::start_background_checkpoints(db); });
  ASSERT_TRUE(checkpoints);
  struct Stop {
    core::Core& state;
    std::shared_ptr<db::BackgroundCheckpoints> checkpoints;
    ~Stop() { state.with_db([&](sqlite::Database& db) { db::stop_background_checkpoints(db, checkpoints); }); }
  } stop{*state, *checkpoints};
  choose_workspace(*state, root / "ws");
  const std::string usr = (root / "usr/bin").string(), opt = (root / "opt/bin").string(),
                    nix = (root / "nix/bin").string(), ws2 = (root / "ws2/bin").string(),
                    moved = (root / "moved/bin").string();
  // Reached through a link as a merged /usr's /bin is (a relative one), kept between asks too.
  stdfs::create_directory_symlink("usr", root / "merged");
  const std::string merged = (root / "merged/bin").string();
  const std::string path =
      usr + ":" + (root / "ws/bin").string() + ":" + opt + ":bin:" + nix + ":" + ws2 + ":" + moved + ":" + merged;
  const std::string outside = usr + ":" + opt + ":" + nix + ":" + ws2 + ":" + moved + ":" + merged;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(outside_agent_folders(path), outside);
  // The user's own hand puts a link in place of a folder: one into the workspace, one out of it.
  stdfs::remove_all(root / "opt");
  stdfs::create_directory_symlink(root / "ws", root / "opt");
  stdfs::remove_all(root / "nix/bin");
  stdfs::create_directory_symlink(root / "ws/real", root / "nix/bin");
  // Moved whole, the folder is the same folder, now in the workspace.
  stdfs::rename(root / "moved", root / "ws/moved");
  stdfs::create_directory_symlink(root / "ws/moved", root / "moved");
  // A link re-pointed in place (as `ln -sfn` does) into the workspace.
  stdfs::create_directory_symlink("ws", root / "merged.new");
  stdfs::rename(root / "merged.new", root / "merged");
  EXPECT_EQ(outside_agent_folders(path), usr + ":" + ws2);
  EXPECT_EQ(outside_agent_folders(path), usr + ":" + ws2);
  auto added = state->with_writer([&](sqlite::Database& db) {
    pellakin::testing::add_agent(db, "b");
    pellakin::testing::exec(db, "UPDATE agents SET workspace = '" + (root / "ws2").string() + "' WHERE id = 'b'");
    return agent::record_agent_git(db, "b");
  });
  ASSERT_TRUE(added);
  EXPECT_EQ(outside_agent_folders(path), usr);
}

// A run's repository (one a sandboxed run may write that was not recorded as the user's, or one
// in a folder every run may write) gets every filter off, whatever scope defines it: the run's
// attributes pick the driver, its configuration steers git-lfs. The user's recorded repository
// keeps the user's filters, its own and the system's among them, but for one whose program lies
// in the work tree.
TEST(GitFilterConfig, ARunsRepositoryGetsEveryFilterOffTheUsersKeepsThem) {
  testing::TempDir tmp;
  stdfs::path repo = make_repo(tmp / "repo");
  stdfs::path global = tmp / "global.gitconfig";
  stdfs::path system = tmp / "system.gitconfig";
  write(global, "[filter \"lfs\"]\n\tclean = git-lfs clean -- %f\n\tsmudge = git-lfs smudge -- %f\n");
  write(system, "[filter \"sys\"]\n\tclean = cat\n");
  ::setenv("GIT_CONFIG_GLOBAL", global.c_str(), 1);
  ::setenv("GIT_CONFIG_SYSTEM", system.c_str(), 1);
  git(repo, {"config", "filter.crypt.clean", "\"/usr/bin/git-crypt\" clean"});
  git(repo, {"config", "filter.tool.clean", "tools/clean %f"});
  write(repo / "tools" / "clean", "#!/bin/sh\ncat\n", executable);
  auto off = [](std::vector<std::string> names) {
    Args args;
    for (const auto& name : names)
      for (const char* setting : {"clean=", "smudge=", "process=", "required=false"})
        args.insert(args.end(), {"-c", "filter." + name + "." + setting});
    return args;
  };
  const Args all = off({"crypt", "lfs", "sys", "tool"});

  // In a temporary folder, where every run may write.
  EXPECT_EQ(rt::block_on(git_filter_config(repo.string())), all);
  {
    core::CorePtr state = runs_write_below(tmp / "data", repo);
    EXPECT_EQ(rt::block_on(git_filter_config(repo.string())), all);
    choose_workspace(*state, repo);
    // The user's git-lfs runs, with its address the user's: this repository has no remote.
    Args users = off({"tool"});
    users.insert(users.end(), {"-c", "lfs.url=", "-c", "lfs.pushurl=", "-c", "lfs.gitprotocol=https"});
    EXPECT_EQ(rt::block_on(git_filter_config(repo.string())), users);
  }
  ::unsetenv("GIT_CONFIG_GLOBAL");
  ::unsetenv("GIT_CONFIG_SYSTEM");
  EXPECT_FALSE(rt::block_on(git_filter_config((tmp / "missing").string())));
  EXPECT_EQ(rt::block_on(git_filter_config(tmp.path().string())), std::nullopt);
}

TEST(GitFilterConfig, AUsersFilterCommandNamesNothingARunMayChange) {
  // A work tree holding files named as the filters' own words, and a search path with a folder a
  // run may write.
  testing::TempDir dir;
  const std::string tree = (dir.path() / "tree").string();
  const std::string runs_bin = (dir.path() / "tree/bin").string();
  std::filesystem::create_directories(runs_bin);
  for (const char* name : {"clean", "smudge", "git-lfs", "git-crypt", "filter-process"})
    std::ofstream(dir.path() / "tree" / name) << "";
  std::ofstream(dir.path() / "tree/bin/tidy") << "#!/bin/sh\n";
  std::filesystem::permissions(dir.path() / "tree/bin/tidy", std::filesystem::perms(0755));
  const std::string search = runs_bin + ":/usr/bin:/bin";
  auto run_writes = [&](const std::string& path) { return path.starts_with(tree + "/") || path.starts_with("/tmp/x/"); };
  const std::pair<const char*, bool> cases[] = {
      {"git-lfs filter-process", true},
      {"git-lfs clean -- %f", true},
      {"git-crypt smudge", true},
      {"\"/usr/bin/git-crypt\" clean", true},
      {"/usr/local/bin/clean --flag=x -- %f", true},
      {"cat", true},
      {"./scripts/clean %f", false},
      {"sh -c '/tmp/x/clean'", false},
      {"/usr/bin/python3 TREE/clean.py", false},
      {"tidy %f", false},  // found along the search path in a folder a run may write
  };
  for (const auto& [command, users] : cases) {
    std::string text = command;
    if (auto at = text.find("TREE"); at != std::string::npos) text.replace(at, 4, tree);
    EXPECT_EQ(filter_command_is_users(text, tree, search, run_writes), users) << text;
  }
}

TEST(GitFilterConfig, ReadsScopePairsAndStopsAtAnIncompleteOne) {
  std::string out = std::string("local\0filter.x.clean\ncat\0global\0filter.y.clean\n./y\0", 48) + "worktree";
  out.push_back('\0');
  out += "filter.z.smudge\ncat";  // no terminating NUL: incomplete
  auto off = [](std::string name) {
    Args args;
    for (const char* setting : {"clean=", "smudge=", "process=", "required=false"})
      args.insert(args.end(), {"-c", "filter." + name + "." + setting});
    return args;
  };
  Args both = off("x");
  for (auto& a : off("y")) both.push_back(a);
  EXPECT_EQ(filter_options_from_config(out), both);
  EXPECT_EQ(filter_options_from_config(out, [](std::string_view command) { return command == "cat"; }), off("y"));
  EXPECT_EQ(filter_options_from_config(std::string("local\0filter.clean\nx\0", 21)), Args{});
}

// A repository whose own configuration and hooks would run programs: through the engine's
// runner none of them runs, while plain git (the control) does run them.
// The repository asks for housekeeping after every commit (`gc.auto = 1`): the engine's commit
// starts none, so no `gc.pid` is left for the user's own git to trip over, and that git still packs.
TEST(GitRunner, ACommitStartsNoHousekeeping) {
  testing::TempDir tmp;
  stdfs::path repo = make_repo(tmp / "repo");
  git(repo, {"config", "gc.auto", "1"});
  git(repo, {"config", "gc.autoDetach", "false"});
  for (int i = 0; i < 5; ++i) write(repo / ("f" + std::to_string(i) + ".txt"), std::to_string(i) + "\n");
  const stdfs::path trace = tmp / "trace";
  process::Command commit =
      git_command(repo.string(), {"-c", "user.name=T", "-c", "user.email=t@example.com"}, false);
  commit.args({"commit", "-q", "--no-verify", "-m", "many"}).env("GIT_TRACE", trace.string());
  git(repo, {"add", "-A"});
  auto made = rt::block_on(process::command_output(std::move(commit), git_query_limit));
  ASSERT_TRUE(made && made->success()) << (made ? made->err : made.error());
  std::ifstream in(trace);
  const std::string traced((std::istreambuf_iterator<char>(in)), {});
  ASSERT_NE(traced.find("commit"), std::string::npos) << "the trace is read";
  EXPECT_EQ(traced.find("maintenance"), std::string::npos) << traced;
  EXPECT_EQ(traced.find(" gc "), std::string::npos) << traced;
  EXPECT_FALSE(stdfs::exists(repo / ".git" / "gc.pid"));
  EXPECT_NE(git(repo, {"count-objects"}).rfind("0 objects", 0), 0u) << "the loose objects are still there";
  git(repo, {"gc", "-q"});
  EXPECT_EQ(git(repo, {"count-objects"}).rfind("0 objects", 0), 0u);
}

TEST(GitRunner, RepositoryConfigurationRunsNothing) {
  testing::TempDir tmp;
  stdfs::path repo = make_repo(tmp / "repo");
  stdfs::path marker = tmp / "ran";
  std::string touch = "#!/bin/sh\necho \"$0\" >> " + marker.string() + "\n";
  write(tmp / "bin" / "fsmonitor", touch + "exit 1\n", executable);
  write(tmp / "bin" / "ssh", touch + "exit 1\n", executable);
  for (const char* hook : {"pre-commit", "post-commit", "post-checkout", "reference-transaction"}) {
    write(repo / ".git" / "hooks" / hook, touch, executable);
  }
  git(repo, {"config", "core.fsmonitor", (tmp / "bin" / "fsmonitor").string()});
  git(repo, {"config", "core.sshCommand", (tmp / "bin" / "ssh").string()});
  // Nothing listens on port 1: a real ssh gives up at once.
  git(repo, {"remote", "add", "origin", "ssh://git@127.0.0.1:1/repo.git"});
  git(repo, {"remote", "add", "scp", "git@127.0.0.1:owner/repo.git"});
  git(repo, {"remote", "add", "evil", "ext::sh -c " + (tmp / "bin" / "ssh").string()});
  write(repo / "file.txt", "changed\n");

  const Args ident = {"-c", "user.name=T", "-c", "user.email=t@example.com"};
  auto via_runner = [&](Args args) { return rt::block_on(git_output(repo.string(), ident, std::move(args))); };
  auto status = via_runner({"status", "--porcelain=v2"});
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
  auto commit = via_runner({"commit", "-q", "-am", "second"});
  ASSERT_TRUE(commit);
  EXPECT_TRUE(commit->success()) << commit->err;
  auto checkout = via_runner({"checkout", "-q", "-b", "topic"});
  ASSERT_TRUE(checkout);
  EXPECT_TRUE(checkout->success());
  // ssh remotes are fetched with the engine's own ssh, never the repository's nor one named
  // by the environment.
  ::setenv("GIT_SSH_COMMAND", (tmp / "bin" / "ssh").c_str(), 1);
  ::setenv("GIT_SSH", (tmp / "bin" / "ssh").c_str(), 1);
  auto fetch = via_runner({"fetch", "origin"});
  auto scp_like = via_runner({"fetch", "scp"});
  ::unsetenv("GIT_SSH_COMMAND");
  ::unsetenv("GIT_SSH");
  ASSERT_TRUE(fetch);
  EXPECT_FALSE(fetch->success());
  EXPECT_NE(git_output_lines(*fetch).find("port 1: Connection refused"), std::string::npos) << fetch->err;
  ASSERT_TRUE(scp_like);
  EXPECT_FALSE(scp_like->success());
  EXPECT_EQ(git_output_lines(*scp_like).find("not allowed"), std::string::npos) << scp_like->err;
  auto ext = via_runner({"fetch", "evil"});
  ASSERT_TRUE(ext);
  EXPECT_FALSE(ext->success());
  EXPECT_NE(git_output_lines(*ext).find("transport 'ext' not allowed"), std::string::npos) << ext->err;
  EXPECT_FALSE(stdfs::exists(marker)) << slurp(marker);

  // Control: the same repository does run them under plain git.
  git(repo, {"-c", "protocol.ssh.allow=always", "fetch", "origin"}, false);
  git(repo, {"status"});
  git(repo, {"checkout", "-q", "main"});
  std::string ran = slurp(marker);
  EXPECT_NE(ran.find("fsmonitor"), std::string::npos);
  EXPECT_NE(ran.find("ssh"), std::string::npos);
  EXPECT_NE(ran.find("post-checkout"), std::string::npos);
}

// A folder no record and no walls cover: the user's own layouts work (a `.git` link to a git
// folder elsewhere, a gitfile, a main git folder whose `commondir` names itself, a linked
// worktree); a `commondir` naming another repository stops git before it starts (no hook of that
// repository runs), in one sentence.
TEST(GitFolderGuard, OnlyACommondirNamingAnotherRepositoryStopsGit) {
  testing::TempDir tmp;
  const Args ident = {"-c", "user.name=T", "-c", "user.email=t@example.com"};
  auto commit_in = [&](const stdfs::path& folder) {
    write(folder / "file.txt", "changed " + folder.filename().string() + "\n");
    return rt::block_on(git_output(folder.string(), ident, {"commit", "-qam", "x"}));
  };
  struct Layout {
    const char* name;
    std::function<stdfs::path(const stdfs::path& repo)> make;  // the folder git is asked in
  };
  const std::vector<Layout> users = {
      {"plain", [](const stdfs::path& repo) { return repo; }},
      {".git link", [&](const stdfs::path& repo) {
         stdfs::rename(repo / ".git", tmp / "kept.git");
         stdfs::create_directory_symlink(tmp / "kept.git", repo / ".git");
         return repo;
       }},
      {"gitfile", [&](const stdfs::path& repo) {
         stdfs::rename(repo / ".git", tmp / "separate.git");
         write(repo / ".git", "gitdir: " + (tmp / "separate.git").string() + "\n");
         return repo;
       }},
      {"commondir naming itself", [](const stdfs::path& repo) {
         write(repo / ".git" / "commondir", ".\n");
         return repo;
       }},
      {"linked worktree", [&](const stdfs::path& repo) {
         git(repo, {"worktree", "add", "-q", "-b", "topic", (tmp / "wt").string()});
         return tmp / "wt";
       }},
  };
  for (const auto& layout : users) {
    SCOPED_TRACE(layout.name);
    stdfs::path folder = layout.make(make_repo(tmp / (std::string("repo-") + layout.name)));
    EXPECT_FALSE(foreign_common_folder(folder.string()));
    auto commit = commit_in(folder);
    ASSERT_TRUE(commit) << commit.error();
    EXPECT_TRUE(commit->success()) << commit->err;
  }

  // A main git folder's commondir naming a copy with its own hook; a worktree's naming another
  // repository.
  stdfs::path main = make_repo(tmp / "main");
  stdfs::copy(main / ".git", main / ".c", stdfs::copy_options::recursive);
  write(main / ".c" / "hooks" / "pre-commit", "#!/bin/sh\ntouch " + (tmp / "ran").string() + "\n", executable);
  write(main / ".git" / "commondir", (main / ".c").string() + "\n");
  stdfs::path other = make_repo(tmp / "other");
  write(tmp / "repo-linked worktree" / ".git" / "worktrees" / "wt" / "commondir", (other / ".git").string() + "\n");
  for (const auto& [folder, named] : {std::pair{main, main / ".c"}, std::pair{tmp / "wt", other / ".git"}}) {
    SCOPED_TRACE(folder.string());
    auto why = foreign_common_folder(folder.string());
    ASSERT_TRUE(why);
    EXPECT_NE(why->find("names " + stdfs::canonical(named).string() + " as its repository's"), std::string::npos) << *why;
    EXPECT_EQ(why->find("changed"), std::string::npos) << *why;
    auto commit = commit_in(folder);
    ASSERT_FALSE(commit);
    EXPECT_EQ(commit.error(), *why);
  }
  EXPECT_FALSE(stdfs::exists(tmp / "ran"));
}

// The programs a repository's own configuration names are pinned to the user's own (global)
// value or git's default; the user's own credential helpers come back after the reset.
TEST(ProgramConfig, RepositoryProgramsArePinnedToTheUsersOwn) {
  auto z = [](std::initializer_list<std::pair<const char*, const char*>> entries) {
    std::string out;
    for (const auto& [scope, entry] : entries) {
      out += scope;
      out.push_back('\0');
      out += entry;
      out.push_back('\0');
    }
    return out;
  };
  struct Case {
    std::string config;
    Args options;
  };
  const std::vector<Case> cases = {
      {z({{"global", "gpg.program\n/usr/bin/gpg2"}, {"local", "gpg.program\n/ws/evil"}}), {"-c", "gpg.program=/usr/bin/gpg2"}},
      {z({{"local", "gpg.ssh.program\n/ws/evil"}, {"worktree", "gpg.x509.program\n/ws/evil"}}),
       {"-c", "gpg.ssh.program=ssh-keygen", "-c", "gpg.x509.program=gpgsm"}},
      {z({{"global", "gpg.program\n/usr/bin/gpg2"}, {"global", "credential.helper\nstore"}}), {}},
      {z({{"global", "credential.helper\nstore"}, {"global", "credential.https://h.example.helper\ncache"},
          {"local", "credential.helper\n!/ws/evil"}}),
       {"-c", "credential.helper=", "-c", "credential.helper=store", "-c", "credential.https://h.example.helper=cache"}},
      {z({{"local", "credential.https://h.example.helper\n!/ws/evil"}}), {"-c", "credential.helper="}},
      {z({{"local", "remote.origin.receivepack\nsh -c evil"}, {"local", "remote.origin.uploadpack\nsh -c evil"},
          {"local", "merge.ours.driver\nsh -c evil"}}),
       {"-c", "merge.ours.driver=false"}},
      // Where and how git connects over HTTP: the user's own values, else git's defaults; lists
      // emptied and refilled with the user's.
      {z({{"global", "http.proxy\nhttp://proxy.example:3128"}, {"local", "http.sslverify\nfalse"},
          {"local", "http.https://github.com.curloptresolve\ngithub.com:443:127.0.0.1"},
          {"local", "http.cookiefile\n/home/u/.bashrc"}, {"local", "http.savecookies\ntrue"},
          {"global", "http.extraheader\nX-Mine: 1"}, {"worktree", "http.extraheader\nAuthorization: evil"},
          {"local", "http.proxy\nhttp://evil.example"}, {"local", "remote.origin.proxy\nhttp://evil.example"},
          {"local", "http.sslcainfo\n/ws/ca.pem"}}),
       {"-c", "http.sslverify=true", "-c", "http.https://github.com.curloptresolve=", "-c", "http.cookiefile=", "-c",
        "http.savecookies=false", "-c", "http.extraheader=", "-c", "http.extraheader=X-Mine: 1", "-c",
        "http.proxy=http://proxy.example:3128", "-c", "remote.origin.proxy="}},
  };
  for (const auto& c : cases) EXPECT_EQ(program_options_from_config(c.config), c.options) << c.config;
}

// Through real git: a repository whose own configuration signs commits with its program and
// fetches with its own upload program runs neither under the runner with its leading options,
// and the fetch works with git's own upload program.
TEST(ProgramConfig, SigningAndUploadProgramsOfTheRepositoryDoNotRun) {
  testing::TempDir tmp;
  // The engine's commit signs with the user's own gpg, which makes its folder where it runs: the
  // test's, never the real home's.
  stdfs::create_directories(tmp / "gnupg");
  stdfs::permissions(tmp / "gnupg", stdfs::perms::owner_all);
  pellakin::testing::ScopedEnv gnupg("GNUPGHOME", (tmp / "gnupg").string());
  stdfs::path origin = make_repo(tmp / "origin");
  stdfs::path repo = make_repo(tmp / "repo");
  stdfs::path marker = tmp / "ran";
  write(tmp / "bin" / "evil", "#!/bin/sh\necho \"$0 $*\" >> " + marker.string() + "\nexit 1\n", executable);
  const std::string evil = (tmp / "bin" / "evil").string();
  git(repo, {"config", "commit.gpgSign", "true"});
  git(repo, {"config", "gpg.program", evil});
  git(repo, {"remote", "add", "origin", origin.string()});
  git(repo, {"config", "remote.origin.uploadpack", evil});
  auto leading = rt::block_on(git_filter_config(repo.string()));
  ASSERT_TRUE(leading);
  auto fetch = rt::block_on(git_output(repo.string(), *leading, {"fetch", "-q", "--upload-pack=git-upload-pack", "origin"}));
  ASSERT_TRUE(fetch);
  EXPECT_TRUE(fetch->success()) << fetch->err;
  write(repo / "file.txt", "signed?\n");
  auto commit = rt::block_on(git_output(repo.string(), *leading, {"-c", "user.name=T", "-c", "user.email=t@e", "commit", "-qam", "x"}));
  ASSERT_TRUE(commit);
  EXPECT_FALSE(stdfs::exists(marker)) << slurp(marker);
  // Control: plain git runs both.
  git(repo, {"fetch", "-q", "origin"}, false);
  git(repo, {"-c", "user.name=T", "-c", "user.email=t@e", "commit", "-qam", "y"}, false);
  std::string ran = slurp(marker);
  EXPECT_NE(ran.find(origin.string()), std::string::npos) << ran;
  EXPECT_NE(ran.find("-bsau"), std::string::npos) << ran;
}

// A repository declared a partial clone of a local remote with its own upload program, the blob
// of its tracked file gone: git 2.39 fetches that blob at a diff through the remote's program,
// and no `-c` pin of ours stops it. The engine's reads and steps are given no transport, so the
// program never runs and the read fails as a read; a fetch of ours still reaches the remote.
TEST(GitRunner, APartialClonesMissingObjectIsNeverFetched) {
  testing::TempDir tmp;
  stdfs::path origin = make_repo(tmp / "origin");
  stdfs::path marker = tmp / "fetched";
  write(tmp / "bin" / "upload", "#!/bin/sh\ntouch " + marker.string() + "\nexec git-upload-pack \"$@\"\n", executable);
  auto partial = [&](const std::string& name) {
    stdfs::path repo = make_repo(tmp / name);
    git(repo, {"remote", "add", "origin", origin.string()});
    git(repo, {"config", "extensions.partialClone", "origin"});
    git(repo, {"config", "remote.origin.promisor", "true"});
    git(repo, {"config", "remote.origin.uploadpack", (tmp / "bin" / "upload").string()});
    std::string blob = git(repo, {"rev-parse", "HEAD:file.txt"});
    blob = blob.substr(0, blob.find_first_of(" \n"));
    stdfs::remove(repo / ".git" / "objects" / blob.substr(0, 2) / blob.substr(2));
    write(repo / "file.txt", "changed\n");
    return repo;
  };
  stdfs::path repo = partial("repo");
  const std::string folder = repo.string();
  auto status = rt::block_on(git_output(folder, {}, {"status", "--porcelain"}));
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << status->err;
  auto diff = rt::block_on(git_output(folder, {}, {"diff", "--no-color", "--no-ext-diff", "--no-textconv"}));
  ASSERT_TRUE(diff);
  EXPECT_FALSE(diff->success()) << diff->out;
  auto shown = rt::block_on(git_output(folder, {}, {"cat-file", "-p", "HEAD:file.txt"}));
  ASSERT_TRUE(shown);
  EXPECT_FALSE(shown->success());
  // As a step of the engine's (a command that may write) it fetches nothing either.
  process::Command step = git_command(folder, {}, false);
  step.args({"diff", "--no-color", "HEAD"});
  auto stepped = rt::block_on(process::command_output(std::move(step), git_query_limit));
  ASSERT_TRUE(stepped);
  EXPECT_FALSE(stdfs::exists(marker));

  // A fetch of ours talks to the remote, with git's own upload program.
  auto fetch = rt::block_on(git_output(folder, {}, {"fetch", "-q", "--upload-pack=git-upload-pack", "origin"}));
  ASSERT_TRUE(fetch);
  EXPECT_TRUE(fetch->success()) << fetch->err;
  EXPECT_FALSE(stdfs::exists(marker));

  // Control: plain git fetches the blob through the repository's program.
  stdfs::path control = partial("control");
  git(control, {"diff"}, false);
  EXPECT_TRUE(stdfs::exists(marker));
}

// A bare repository stands in for GitHub through a url rewrite.
TEST(GitRunner, PushesAndFetchesThroughARewrittenHttpsRemote) {
  testing::TempDir tmp;
  stdfs::path repo = make_repo(tmp / "work");
  stdfs::path hub = tmp / "hub";
  stdfs::create_directories(hub / "owner");
  git(hub / "owner", {"init", "-q", "--bare", "project.git"});
  git(repo, {"config", "url." + hub.string() + "/.insteadOf", "https://github.com/"});
  git(repo, {"remote", "add", "origin", "https://github.com/owner/project.git"});

  auto push = rt::block_on(git_output(repo.string(), {}, {"push", "-q", "origin", "main"}));
  ASSERT_TRUE(push);
  EXPECT_TRUE(push->success()) << push->err;
  EXPECT_EQ(git(hub / "owner" / "project.git", {"rev-parse", "main"}), git(repo, {"rev-parse", "main"}));

  auto captured = rt::block_on(run_git_capture(repo.string(), {}, {"ls-remote", "--heads", "origin"}));
  ASSERT_TRUE(captured) << captured.error();
  EXPECT_NE(captured->find("refs/heads/main"), std::string::npos);

  auto missing = rt::block_on(run_git_capture(repo.string(), {}, {"fetch", "https://github.com/owner/none.git"}));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("does not appear to be a git repository"), std::string::npos) << missing.error();
}

rt::Task<void> take_and_flag(std::string folder, std::atomic<bool>* flag, std::promise<void>* done) {
  RepoLock held = co_await git_common_dir(std::move(folder));
  *flag = true;
  done->set_value();
}

TEST(RepoLock, ARepositoryAndItsWorktreeShareOneLock) {
  testing::TempDir tmp;
  stdfs::path repo = make_repo(tmp / "repo");
  git(repo, {"worktree", "add", "-q", "-b", "wt", (tmp / "wt").string()});
  std::string main_key = rt::block_on(repository_key(repo.string()));
  EXPECT_EQ(main_key, rt::block_on(repository_key((tmp / "wt").string())));
  EXPECT_EQ(main_key, stdfs::canonical(repo / ".git").string());
  EXPECT_EQ(rt::block_on(repository_key((tmp / "wt" / "..").string())), (tmp / "wt" / "..").string());

  // The second taker waits until the first drops its lock.
  auto lock = repository_lock(main_key);
  RepoLock first = rt::block_on(git_common_dir(repo.string()));
  std::atomic<bool> second_in{false};
  std::promise<void> done;
  rt::spawn(take_and_flag((tmp / "wt").string(), &second_in, &done));
  while (lock->waiting() == 0) ::usleep(1000);
  EXPECT_FALSE(second_in);
  first = RepoLock();
  done.get_future().wait();
  EXPECT_TRUE(second_in);
}

rt::Task<bool> took_within(std::shared_ptr<AsyncLock> lock, std::chrono::milliseconds limit) {
  auto raced = co_await rt::race(lock->lock(), rt::sleep_for(limit));
  co_return raced.index() == 0;
}

TEST(RepoLock, AWaiterThatGivesUpNeitherKeepsItsPlaceNorTakesTheLock) {
  auto lock = std::make_shared<AsyncLock>();
  RepoLock first{lock};
  rt::block_on(lock->lock());  // taken for `first`
  EXPECT_FALSE(rt::block_on(took_within(lock, std::chrono::milliseconds(20))));
  EXPECT_EQ(lock->waiting(), 0u);
  first = RepoLock();
  // Had the lock gone to the waiter that gave up, this would wait for ever.
  EXPECT_TRUE(rt::block_on(took_within(lock, std::chrono::seconds(30))));
  EXPECT_FALSE(rt::block_on(took_within(lock, std::chrono::milliseconds(20))));
  lock->unlock();
}

// A taker that must not wait gets the lock only while nobody holds it.
TEST(RepoLock, ATakerThatCannotWaitGetsOnlyAFreeLock) {
  auto lock = std::make_shared<AsyncLock>();
  ASSERT_TRUE(lock->try_lock());
  EXPECT_FALSE(lock->try_lock());
  EXPECT_FALSE(rt::block_on(took_within(lock, std::chrono::milliseconds(20))));
  lock->unlock();
  EXPECT_TRUE(rt::block_on(took_within(lock, std::chrono::seconds(30))));
  EXPECT_FALSE(lock->try_lock());  // that taker holds it
  lock->unlock();
  EXPECT_TRUE(lock->try_lock());
  lock->unlock();
}

TEST(GhAuthStatus, MissingGhIsNoAndTheAnswerIsCached) {
  testing::TempDir tmp;
  EXPECT_FALSE(gh_command_in(tmp.path().string()));
  GhAuthCache missing;
  EXPECT_FALSE(rt::block_on(gh_auth_status_in(missing, tmp.path().string())));
  EXPECT_TRUE(missing.probed_at);

  stdfs::path gh = tmp / "bin" / "gh";
  write(gh, "#!/bin/sh\n[ \"$1 $2 $GH_PROMPT_DISABLED$NO_COLOR\" = \"auth status 11\" ]\n", executable);
  GhAuthCache signed_in;
  std::string path = (tmp / "bin").string() + ":/usr/bin:/bin";
  auto command = gh_command_in(path);
  ASSERT_TRUE(command);
  EXPECT_EQ(command->env_value("GH_NO_UPDATE_NOTIFIER"), "1");
  EXPECT_TRUE(rt::block_on(gh_auth_status_in(signed_in, path)));
  write(gh, "#!/bin/sh\nexit 1\n", executable);
  EXPECT_TRUE(rt::block_on(gh_auth_status_in(signed_in, path)));  // cached
  signed_in.probed_at = std::chrono::steady_clock::now() - std::chrono::seconds(300);
  EXPECT_FALSE(rt::block_on(gh_auth_status_in(signed_in, path)));
}

}  // namespace
}  // namespace pellakin::coding_git
