// Each place's git, built in one repository with a walled run that may write it and without one,
// carries what its record says: the walls it starts in, its grants, its credential, the agents
// and transport it keeps, its environment.
#include "engine/src/core/git_place.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>

#include "base/process/command_output.hpp"
#include "base/rt/search_path.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/src/agent_record/git_record.hpp"
#include "engine/src/coding_git/checkpoints.hpp"
#include "engine/src/coding_git/git_runner.hpp"
#include "engine/src/coding_git/git_transport.hpp"
#include "engine/src/coding_git/git_walls.hpp"
#include "engine/src/coding_git/hook_steps.hpp"
#include "engine/src/coding_git/push_policy.hpp"
#include "engine/testing/coding_git_repo_names.hpp"
#include "engine/testing/engine_rows.hpp"
#include "engine/testing/test_engine.hpp"

namespace pellakin::coding_git {
namespace {

using core::GitPlace;
namespace places = core::git_places;
using Env = std::map<std::string, std::string>;

// What one place's git was given.
struct Seen {
  std::vector<std::string> args;
  Env env;
  std::optional<std::string> walls;  // the place the walls were built for, when it started in them
  std::vector<std::string> grants;   // what those walls let it write besides
  bool fd3 = false;                  // a descriptor 3 (the credential's socket) reached it
};

// The walls of a run that may write everything below `root`, while `on`: they start the program
// itself (the engine's git as a shell that says whether descriptor 3 reached it) and note what
// they were asked for.
struct StandInWalls {
  bool on = false;
  std::string root;
  std::optional<std::string> place;
  std::vector<std::string> grants;
};

void write_file(const stdfs::path& path, const std::string& text, bool executable = false) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path) << text;
  if (executable) stdfs::permissions(path, stdfs::perms::owner_all);
}

Env read_env_dump(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  Env env;
  std::size_t at = 0;
  while (at < all.size()) {
    std::size_t end = all.find('\0', at);
    std::string entry = all.substr(at, end - at);
    if (auto eq = entry.find('='); eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return env;
}

class GitPlaces : public ::testing::Test {
 public:
  void SetUp() override {
    root_ = tmp_ / "root";
    repo_ = make_repo(root_ / "ws");
    git(tmp_.path(), {"init", "-q", "--bare", users_remote().string()});
    git(tmp_.path(), {"init", "-q", "--bare", run_remote().string()});
    stdfs::create_directories(made_folder());
    stdfs::create_directories(home() / ".gnupg");
    write_file(home() / ".ssh" / "known_hosts", "");
    state_ = pellakin::testing::open_test_core(tmp_ / "data");
    walls_->root = root_.string();
    state_->git_confinement = [walls = walls_](core::Core&, const std::string& folder, const std::string& program,
                                               const std::vector<std::string>& also,
                                               const GitPlace& place) -> Result<std::optional<process::Command>> {
      if (!walls->on || !folder.starts_with(walls->root)) return std::optional<process::Command>{};
      if (program.empty()) return std::optional<process::Command>(process::Command("/bin/true"));
      walls->place = std::string(place.name);
      walls->grants = also;
      if (!program.ends_with("/git")) return std::optional<process::Command>(process::Command(program));
      process::Command probe("/bin/sh");
      probe.args({"-c", "if [ -S /dev/fd/3 ]; then echo fd3; fi", "walls", program});
      return std::optional<process::Command>(std::move(probe));
    };
    watch_git_walls(state_);
    // Two commits for the relay's walk, and its repository that borrows the workspace's objects.
    walk_from_ = git(repo_, {"rev-parse", "HEAD"}).substr(0, 40);
    git(repo_, {"commit", "-q", "--allow-empty", "-m", "next"});
    walk_to_ = git(repo_, {"rev-parse", "HEAD"}).substr(0, 40);
    git(tmp_.path(), {"init", "-q", "--bare", (tmp_ / "check.git").string()});
    // The workspace is the user's choice: its git folder is theirs.
    auto recorded = state_->with_writer([&](sqlite::Database& db) {
      pellakin::testing::add_agent(db, "a");
      pellakin::testing::exec(db, "UPDATE agents SET workspace = '" + repo_.string() + "' WHERE id = 'a'");
      return agent::record_agent_git(db, "a");
    });
    ASSERT_TRUE(recorded);
  }

  stdfs::path home() const { return tmp_ / "home"; }
  stdfs::path users_remote() const { return tmp_ / "users-remote.git"; }
  stdfs::path run_remote() const { return root_ / "run-remote.git"; }
  stdfs::path made_folder() const { return root_ / "made"; }

  // A command as built: what the walls were asked for, and (started in them) whether the
  // credential's descriptor reached it.
  Seen built(process::Command command) {
    Seen seen{command.arguments(), command.environment(), std::exchange(walls_->place, std::nullopt),
              std::exchange(walls_->grants, {})};
    if (seen.walls) {
      auto ran = rt::block_on(process::command_output(std::move(command), std::chrono::seconds(20)));
      EXPECT_TRUE(ran && ran->success()) << (ran ? ran->err : ran.error());
      seen.fd3 = ran && ran->out.find("fd3") != std::string::npos;
    }
    return seen;
  }

  // The environment a pre-commit hook of the repository met.
  Seen hook_ran() {
    const stdfs::path dump = tmp_ / "hook.env";
    write_file(repo_ / ".git" / "hooks" / "pre-commit", "#!/bin/sh\nenv -0 > '" + dump.string() + "'\n", true);
    HookPlan plan{.run_hooks = (repo_ / ".git" / "hooks").string(), .walled = walls_->on};
    StepShell shell = [folder = repo_.string()] { return git_walls_command(folder, "/bin/sh", places::hook); };
    auto ran = rt::block_on(run_hook_step(plan, shell, "pre-commit", repo_.string(), {}));
    EXPECT_TRUE(ran) << (ran ? "" : ran.error());
    return {{}, read_env_dump(dump), std::exchange(walls_->place, std::nullopt), std::exchange(walls_->grants, {})};
  }

  // The environment the relay's ancestry walk's git met, walking from one commit to the next.
  Seen walk_ran() {
    const stdfs::path dump = tmp_ / "walk.env";
    const stdfs::path walk_git = tmp_ / "bin" / "walk-git";
    write_file(walk_git, "#!/bin/sh\nenv -0 > '" + dump.string() + "'\nexec /usr/bin/git \"$@\"\n", true);
    GitRelayConfig config;
    config.git_program = walk_git.string();
    config.workspace = repo_;
    config.workspace_objects = repo_ / ".git" / "objects";
    config.check_repo = tmp_ / "check.git";
    config.relay_dir = tmp_.path();
    EXPECT_TRUE(rt::block_on(fast_forward_check(walk_from_, walk_to_, config)));
    return {{}, read_env_dump(dump), std::exchange(walls_->place, std::nullopt), std::exchange(walls_->grants, {})};
  }

  testing::TempDir tmp_;
  stdfs::path root_, repo_;
  std::string walk_from_, walk_to_;
  core::CorePtr state_;
  std::shared_ptr<StandInWalls> walls_ = std::make_shared<StandInWalls>();
};

bool has(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

std::optional<std::string> value(const Env& env, const std::string& key) {
  auto it = env.find(key);
  return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
}

// The credential a git's options give it.
GitPlace::Credential credential_of(const std::vector<std::string>& args) {
  auto emptied = std::find(args.begin(), args.end(), "credential.helper=");
  if (emptied == args.end()) return GitPlace::Credential::none;
  if (emptied + 2 < args.end() && emptied[1] == "-c" && emptied[2].starts_with("credential.helper=!"))
    return GitPlace::Credential::handed_over;
  return GitPlace::Credential::emptied;
}

// The user's git-lfs driver as the Commit's clean in a run's repository names it.
constexpr const char* users_lfs_clean = "filter.lfs.clean=git-lfs clean -- %f";

TEST_F(GitPlaces, EachPlacesGitCarriesWhatItsRecordSays) {
  const stdfs::path gnupg = home() / ".gnupg";
  const std::string index_dir = checkpoint_index_dir(tmp_ / "data").string();
  struct Case {
    const GitPlace* place;
    std::function<Seen(GitPlaces&)> seen;
    // The place the same press takes where no walls hold the folder, when another.
    const GitPlace* outside = nullptr;
  };
  const std::vector<std::string> remotes = {"https://example.test/r.git", "ssh://git@example.test/r.git",
                                            users_remote().string()};
  const Case cases[] = {
      {&places::read, [](GitPlaces& f) { return f.built(git_read_command(f.repo_.string(), {}, {"status"})); }},
      {&places::config_write, [](GitPlaces& f) { return f.built(git_config_command(f.repo_.string(), {})); }},
      {&places::engine_write,
       [](GitPlaces& f) { return f.built(git_command_writing(f.repo_.string(), {}, f.made_folder().string())); }},
      {&places::commit, [](GitPlaces& f) { return f.built(git_signing_command(f.repo_.string(), {}, false)); }},
      {&places::transport,
       [&](GitPlaces& f) { return f.built(git_transport_command(f.repo_.string(), {}, false, remotes)); }},
      {&places::run_transport,
       [](GitPlaces& f) {
         return f.built(git_transport_command(f.repo_.string(), {}, false, f.run_remote().string()));
       },
       &places::transport},
      {&places::run_lfs_clean,
       [](GitPlaces& f) { return f.built(git_run_step_command(f.repo_.string(), {}, {"-c", users_lfs_clean})); }},
      {&places::hook, [](GitPlaces& f) { return f.hook_ran(); }},
      {&places::relay_walk, [](GitPlaces& f) { return f.walk_ran(); }},
  };
  ASSERT_EQ(std::size(cases), places::all.size());
  auto checkout = recorded_checkout(repo_.string());
  ASSERT_TRUE(checkout && *checkout);
  const std::string git_dir = (*checkout)->git_dir;

  // What the engine must not hand on, set only while the gits are built and run.
  pellakin::testing::ScopedEnv user_home("HOME", home().string());
  pellakin::testing::ScopedEnv no_gnupg_home("GNUPGHOME", std::nullopt);
  pellakin::testing::ScopedEnv ssh_agent("SSH_AUTH_SOCK", (tmp_ / "agent.sock").string());
  pellakin::testing::ScopedEnv gpg_agent("GPG_AGENT_INFO", (tmp_ / "gpg.sock").string());
  pellakin::testing::ScopedEnv git_location("GIT_DIR", (tmp_ / "elsewhere" / ".git").string());
  pellakin::testing::ScopedEnv config_count("GIT_CONFIG_COUNT", "1");
  pellakin::testing::ScopedEnv config_key("GIT_CONFIG_KEY_0", "parent.key");
  pellakin::testing::ScopedEnv config_value("GIT_CONFIG_VALUE_0", "1");
  pellakin::testing::ScopedEnv config_parameters("GIT_CONFIG_PARAMETERS", "'parent.parameters'='1'");

  for (bool walled : {true, false}) {
    walls_->on = walled;
    for (const auto& c : cases) {
      const GitPlace& place = !walled && c.outside ? *c.outside : *c.place;
      SCOPED_TRACE(std::string(c.place->name) + (walled ? ", walled" : ", no walls"));
      const Seen s = c.seen(*this);
      const bool inside = walled && place.walls != GitPlace::Walls::engine_child;

      // Where it runs.
      EXPECT_EQ(s.walls, inside ? std::optional<std::string>(place.name) : std::nullopt);
      // What it may write besides what the runs may.
      if (inside && place.walls == GitPlace::Walls::run_step) {
        EXPECT_EQ(s.grants, std::vector<std::string>{});
      }
      if (inside && place.walls == GitPlace::Walls::engine_step) {
        EXPECT_EQ(has(s.grants, index_dir), place.checkpoint_folder);
        EXPECT_EQ(has(s.grants, gnupg.string()), place.gnupg_folder);
        EXPECT_EQ(has(s.grants, made_folder().string()), place.command_folders);
        EXPECT_EQ(has(s.grants, users_remote().string()), place.local_remote);
        EXPECT_EQ(has(s.grants, (home() / ".ssh" / "known_hosts").string()),
                  place.agents == GitPlace::Agents::users_and_known_hosts);
      }
      // Its credential: handed over (or emptied) only where walls hold; elsewhere git asks the
      // user's own helpers as their git would.
      if (place.environment == GitPlace::Environment::engine_git) {
        EXPECT_EQ(credential_of(s.args), inside ? place.credential : GitPlace::Credential::none);
        EXPECT_EQ(s.fd3, inside && place.credential == GitPlace::Credential::handed_over);
      }
      // The transport, and the user's agents.
      EXPECT_EQ(value(s.env, "GIT_ALLOW_PROTOCOL") == "no_transport", !place.transport);
      EXPECT_EQ(value(s.env, "GIT_NO_LAZY_FETCH") == "1", !place.transport);
      const bool agents = place.agents != GitPlace::Agents::none ||
                          (!inside && place.outside == GitPlace::Outside::users_own);
      EXPECT_EQ(s.env.contains("SSH_AUTH_SOCK"), agents);
      EXPECT_EQ(s.env.contains("GPG_AGENT_INFO"), agents);
      // Its environment and options.
      EXPECT_EQ(has(s.args, users_lfs_clean), place.filters == GitPlace::Filters::users_lfs);
      // No place takes a parent's configuration list.
      for (const char* name : {"GIT_CONFIG_COUNT", "GIT_CONFIG_KEY_0", "GIT_CONFIG_VALUE_0", "GIT_CONFIG_PARAMETERS"})
        EXPECT_FALSE(s.env.contains(name)) << name;
      switch (place.environment) {
        case GitPlace::Environment::engine_git:
          EXPECT_EQ(value(s.env, "GIT_DIR"), git_dir);
          EXPECT_EQ(value(s.env, "GIT_PAGER"), "cat");
          EXPECT_EQ(value(s.env, "PATH"), engine_search_path());
          EXPECT_EQ(std::count(s.args.begin(), s.args.end(), "core.hooksPath=/dev/null"), 1);
          break;
        case GitPlace::Environment::hook:
          EXPECT_FALSE(s.env.contains("GIT_DIR"));
          EXPECT_FALSE(s.env.contains("GIT_PAGER"));
          EXPECT_EQ(value(s.env, "PATH"), rt::discover_login_path());
          break;
        case GitPlace::Environment::object_walk:
          EXPECT_FALSE(s.env.contains("GIT_DIR"));
          EXPECT_EQ(value(s.env, "GIT_CONFIG_GLOBAL"), "/dev/null");
          EXPECT_EQ(value(s.env, "GIT_NO_REPLACE_OBJECTS"), "1");
          break;
      }
    }
  }
}

}  // namespace
}  // namespace pellakin::coding_git
