#include "engine/src/coding_git/workspace_repo.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/testing/temp_dir.hpp"
#include "engine/src/coding_git/run_publish.hpp"
#include "engine/src/core/agents.hpp"
#include "engine/testing/coding_git_repo_names.hpp"
#include "engine/testing/test_engine.hpp"

namespace pellakin::coding_git {
namespace {

// A Dev agent of the service (remote id "abcdef123456") whose engine finds the scripted gh,
// signed in unless told otherwise; every gh start is logged. The user's git sends acme's
// repositories on "GitHub" to the bare ones the scripted gh makes.
struct DevAgent {
  testing::TestEngine engine;
  stdfs::path bin = engine.dir() / "bin";
  stdfs::path scenario = engine.dir() / "scenario.json";
  stdfs::path log = engine.dir() / "gh.log";
  stdfs::path remotes = engine.dir() / "remotes";
  DevAgent() {
    stdfs::path global = engine.dir() / "gitconfig";
    put_file(global, "[url \"" + remotes.string() + "/\"]\n\tinsteadOf = https://github.com/acme/\n");
    ::setenv("GIT_CONFIG_GLOBAL", global.c_str(), 1);
    stdfs::create_directories(bin);
    stdfs::create_symlink(stdfs::path(PELLAKIN_FAKES_DIR) / "fake_gh", bin / "gh");
    Json knobs = {{"gh", {{"owner", "acme"}, {"remotes", remotes.string()}}}};
    put_file(scenario, knobs.dump());
    sign_in(true);
    ::setenv("PK_FAKE_SCENARIO", scenario.c_str(), 1);
    ::setenv("PK_FAKE_LOG", log.c_str(), 1);
    const char* path = ::getenv("PATH");
    engine.core()->user_programs_path = [found = bin.string() + ":" + (path ? path : "/usr/bin:/bin")] { return found; };
    engine.add_agent("a1");
    engine.exec("INSERT INTO connector_agents (remote_id, local_id, revision, updated_at) VALUES ('abcdef123456', 'a1', 1, 1)");
  }
  ~DevAgent() {
    ::unsetenv("PK_FAKE_SCENARIO");
    ::unsetenv("PK_FAKE_LOG");
    ::unsetenv("GIT_CONFIG_GLOBAL");
  }
  void sign_in(bool on) {
    stdfs::path state = scenario.string() + ".auth";
    if (on) put_file(state, R"({"user":"octocat"})");
    else stdfs::remove(state);
  }
  void set_knobs(const Json& gh) { put_file(scenario, Json{{"gh", gh}}.dump()); }
  std::optional<std::string> sync(const stdfs::path& workspace, bool allowed = true, int64_t task = 1) {
    auto agent = core::get_agent(*engine.core(), "a1");
    return rt::block_on(workspace_sync(engine.core(), *agent, task, workspace.string(), allowed));
  }
  std::vector<std::vector<std::string>> gh_calls() const {
    std::vector<std::vector<std::string>> calls;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
      auto record = json::parse(line);
      if (record && record->contains("args")) calls.push_back((*record)["args"].get<std::vector<std::string>>());
    }
    return calls;
  }
  std::vector<std::pair<int64_t, std::string>> notes() { return engine.core()->run_notes.snapshot(); }
};

TEST(WorkspaceRepo, AnEmptyWorkspaceOfADevAgentGetsItsPrivateRepository) {
  DevAgent dev;
  stdfs::path ws = dev.engine.dir() / "ws";
  stdfs::create_directories(ws);
  EXPECT_EQ(dev.sync(ws, false), std::nullopt);
  EXPECT_TRUE(dev.gh_calls().empty());

  auto url = dev.sync(ws);
  ASSERT_EQ(url, "https://github.com/acme/corvessa-dev-abcdef12") << (dev.notes().empty() ? "" : dev.notes()[0].second);
  auto calls = dev.gh_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"auth", "status", "--hostname", "github.com"}));
  // gh only makes the repository; the engine's git names it origin. The branch goes up with the
  // publish after it, which lands it or holds it.
  EXPECT_EQ(calls[1], (std::vector<std::string>{"repo", "create", "corvessa-dev-abcdef12", "--private"}));
  EXPECT_EQ(git(ws, {"log", "--format=%s", "main"}), "Created by the Dev agent in Corvessa\n");
  EXPECT_EQ(git(dev.remotes / "corvessa-dev-abcdef12.git", {"for-each-ref"}), "");
  EXPECT_EQ(git(ws, {"config", "--get-regexp", "^(remote\\.origin\\.url|branch\\.main\\.)"}),
            "remote.origin.url https://github.com/acme/corvessa-dev-abcdef12.git\nbranch.main.remote origin\n"
            "branch.main.merge refs/heads/main\n");
  EXPECT_EQ(git(ws, {"ls-tree", "--name-only", "main"}), "README.md\n");
  EXPECT_EQ(testing::read_file(ws / "README.md"), "Code written by the Dev agent in Corvessa.\n");
  EXPECT_TRUE(dev.engine.core()->repo_refresh_flag.load());
  EXPECT_TRUE(dev.notes().empty());

  // Linked now: the origin answers without gh.
  EXPECT_EQ(dev.sync(ws), url);
  EXPECT_EQ(dev.gh_calls().size(), 2u);
}

// The run's work in the new repository lands with the publish after the run, which records it
// pushed; a held run's stays here.
TEST(WorkspaceRepo, TheFirstPublishToANewRepositoryLandsPushedOrHolds) {
  for (bool held : {false, true}) {
    SCOPED_TRACE(held ? "held" : "landed");
    DevAgent dev;
    stdfs::path ws = dev.engine.dir() / "ws";
    put_file(ws / "app.py", "print(1)\n");
    auto url = dev.sync(ws);
    ASSERT_TRUE(url) << (dev.notes().empty() ? "" : dev.notes()[0].second);
    std::optional<std::string> hold;
    if (held) hold = "the end-of-run check failed";
    PublishResult published = rt::block_on(publish_workspace(ws.string(), *url, "Add the app", hold));
    ASSERT_TRUE(published.landing);
    const stdfs::path remote = dev.remotes / "corvessa-dev-abcdef12.git";
    EXPECT_EQ(published.landing->pushed, !held) << (published.notes.empty() ? "" : published.notes[0]);
    EXPECT_EQ(published.landing->note.has_value(), held);
    if (held) EXPECT_EQ(git(remote, {"for-each-ref"}), "");
    else EXPECT_EQ(git(remote, {"rev-parse", "main"}), git(ws, {"rev-parse", "main"}));
  }
}

TEST(WorkspaceRepo, SecretsStayOutAndATakenNameGetsASuffix) {
  DevAgent dev;
  dev.set_knobs({{"owner", "acme"}, {"remotes", (dev.engine.dir() / "remotes").string()}, {"taken", {"corvessa-dev-abcdef12"}}});
  stdfs::path ws = dev.engine.dir() / "ws";
  put_file(ws / "app.py", "print(1)\n");
  put_file(ws / ".env", "TOKEN=1\n");
  put_file(ws / "keys/deploy.pem", "k\n");
  auto url = dev.sync(ws, true, 9);
  ASSERT_TRUE(url);
  EXPECT_TRUE(url->starts_with("https://github.com/acme/corvessa-dev-abcdef12-")) << *url;
  EXPECT_EQ(url->size(), std::string("https://github.com/acme/corvessa-dev-abcdef12-").size() + 4);
  EXPECT_EQ(git(ws, {"ls-tree", "-r", "--name-only", "main"}), "app.py\n");
  auto notes = dev.notes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].first, 9);
  EXPECT_NE(notes[0].second.find(".env, keys/deploy.pem"), std::string::npos) << notes[0].second;
  EXPECT_TRUE(stdfs::exists(ws / ".env"));
}

// A secret's name with line feeds in it is still one exclude line, which keeps that file out of
// the first commit and adds no pattern of its own (here "*").
TEST(WorkspaceRepo, ALineFeedInASecretsNameWritesNoLineOfItsOwn) {
  DevAgent dev;
  dev.set_knobs({{"owner", "acme"}, {"remotes", (dev.engine.dir() / "remotes").string()}});
  stdfs::path ws = dev.engine.dir() / "ws";
  put_file(ws / "app.py", "print(1)\n");
  put_file(ws / "keys" / "a\n*\nb.pem", "k\n");
  ASSERT_TRUE(dev.sync(ws, true, 9));
  EXPECT_EQ(git(ws, {"ls-tree", "-r", "--name-only", "main"}), "app.py\n");
  EXPECT_EQ(git(ws, {"status", "--porcelain"}), "");
}

TEST(WorkspaceRepo, OneAttemptPerAgentAndNoneWithoutSignIn) {
  DevAgent dev;
  stdfs::path ws = dev.engine.dir() / "ws";
  stdfs::create_directories(ws);
  dev.sign_in(false);
  EXPECT_EQ(dev.sync(ws), std::nullopt);
  EXPECT_TRUE(dev.notes().empty());
  EXPECT_FALSE(dev.engine.core()->repo_creation_tried.snapshot().contains("a1"));

  dev.sign_in(true);
  dev.set_knobs({{"taken", {"corvessa-dev-abcdef12"}}, {"remotes", "/dev/null/none"}});
  EXPECT_EQ(dev.sync(ws), std::nullopt);
  ASSERT_EQ(dev.notes().size(), 1u);
  std::size_t calls = dev.gh_calls().size();
  EXPECT_EQ(dev.sync(ws), std::nullopt);
  EXPECT_EQ(dev.gh_calls().size(), calls);
  EXPECT_EQ(dev.notes().size(), 1u);
}

TEST(WorkspaceRepo, TheOriginOrTheServicesRepositoryComesFirst) {
  DevAgent dev;
  stdfs::path ws = make_repo(dev.engine.dir() / "ws");
  git(ws, {"remote", "add", "origin", "git@github.com:acme/own.git"});
  EXPECT_EQ(dev.sync(ws), "https://github.com/acme/own");
  git(ws, {"remote", "set-url", "origin", "https://gitlab.com/acme/own.git"});
  dev.engine.exec("UPDATE connector_agents SET repo = 'https://github.com/acme/service.git'");
  EXPECT_EQ(dev.sync(ws), "https://github.com/acme/service");
  EXPECT_TRUE(dev.gh_calls().empty());
  EXPECT_EQ(dev_repo_name("abc"), "corvessa-dev-abc");
  EXPECT_TRUE(secret_file_name("a/credentials-prod.json"));
  EXPECT_TRUE(secret_file_name(".env.local"));
  EXPECT_FALSE(secret_file_name("environment.md"));
  EXPECT_EQ(rt::block_on(gh_repo_create("/bin/true", "/usr/bin", "-x")).error(),
            "The repository name may only use letters, digits, dot, dash and underscore.");
}

}  // namespace
}  // namespace pellakin::coding_git
