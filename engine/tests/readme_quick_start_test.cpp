// The README's engine quick start, run as a reader runs it: `make run`'s serve command from the
// Makefile, then the shell blocks of the second terminal exactly as printed, against a scripted
// `claude`. A block is run when the line before its fence is one of the markers below.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json/json.hpp"
#include "base/process/lookup.hpp"
#include "base/process/process.hpp"
#include "base/sqlite/sqlite.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/testing/claude_serve.hpp"
#include "engine/testing/fake_state_server.hpp"
#include "engine/testing/engine_process.hpp"
#include "engine/testing/git_repo.hpp"
#include "engine/testing/serve_process.hpp"
#include "engine/tests/support/scratch_dir.hpp"

namespace pellakin::e2e {
namespace {

using namespace pellakin::testing;
namespace stdfs = std::filesystem;

constexpr std::string_view run_marker = "<!-- quick start test: run -->";
// A block that reads the chat: run again until the next answer is there, as a reader would.
constexpr std::string_view answer_marker = "<!-- quick start test: run until the answer -->";

struct Block {
  std::string text;
  bool reads_answer = false;
};

struct QuickStart {
  std::vector<Block> blocks;  // in the README's order
  std::string error;          // why the README could not be read as a quick start
};

std::vector<std::string> readme_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

QuickStart read_quick_start(const std::string& readme) {
  QuickStart out;
  auto lines = readme_lines(readme);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const bool run = lines[i] == run_marker, answer = lines[i] == answer_marker;
    if (!run && !answer) continue;
    if (i + 1 >= lines.size() || lines[i + 1] != "```sh") {
      out.error = "line " + std::to_string(i + 2) + ": a marker must stand right before a ```sh fence";
      return out;
    }
    std::string block;
    std::size_t j = i + 2;
    for (; j < lines.size() && lines[j] != "```"; ++j) block += lines[j] + "\n";
    if (j == lines.size()) {
      out.error = "the block after line " + std::to_string(i + 1) + " is not closed";
      return out;
    }
    out.blocks.push_back({block, answer});
    i = j;
  }
  if (out.error.empty() && out.blocks.empty()) out.error = "no marked blocks";
  return out;
}

// The command of the Makefile's `run` recipe: its first line after "run:".
std::string make_run_command(const std::string& makefile) {
  auto lines = readme_lines(makefile);
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i].starts_with("run:") && lines[i + 1].starts_with("\t")) return lines[i + 1].substr(1);
  }
  return "";
}

// The agent's first turn answers; made a sandboxed coding agent, its second turn writes into the
// home, outside its workspace, and that write lands only in the agent's own layer for real: the
// scripted claude runs the command inside the sandbox and the file never appears in the home.
// Its third turn changes a file of the workspace, now a repository: the change is shown,
// committed, and taken back.
TEST(ReadmeQuickStart, TheEngineQuickStartKeepsAWriteOutsideTheWorkspaceFromTheHome) {
  QuickStart quick = read_quick_start(read_file(PELLAKIN_README));
  ASSERT_EQ(quick.error, "");
  // `make run` builds the release engine and starts it; here the built engine stands where the
  // recipe looks for it, in a checkout of its own.
  const std::string recipe = make_run_command(read_file(PELLAKIN_MAKEFILE));
  ASSERT_TRUE(recipe.ends_with(" serve")) << "make run: " << recipe;
  const std::string program = recipe.substr(0, recipe.size() - std::string(" serve").size());
  ASSERT_TRUE(program.starts_with("./") && program.find(' ') == std::string::npos) << recipe;

  TempDir dir;
  // The reader's home lies outside the temporary folders, as a home does: those a run may write.
  ScratchDir scratch;
  const stdfs::path checkout = dir / "checkout", home = scratch.path();
  const stdfs::path engine = checkout / program.substr(2);
  stdfs::create_directories(engine.parent_path());
  stdfs::create_directories(home);
  // The scratch folder lies in the build folder, inside the project's own checkout: an empty
  // `.git` file ends the engine's search for a repository around the workspace there, as a home
  // in no repository has none, so the repository the reader makes later is taken as it stands.
  std::ofstream(home / ".git").flush();
  stdfs::create_symlink(engine_bin(), engine);
  const std::vector<std::string> answers = {"Hello from the scripted agent.",
                                            "I wrote it: ~/outside.txt is outside my workspace, so the sandbox kept the write in my own copy of your home.",
                                            "hello.py now prints hello, world."};
  const stdfs::path outside = home / "outside.txt";
  const Json scenario_value = {
      {"runs",
       {{{"steps", {{{"text", answers[0]}}, {{"done", Json::object()}}}}},
        {{"steps",
          {{{"tool", "Bash"}, {"input", {{"command", "echo hi > ~/outside.txt"}}}, {"run", true}},
           {{"text", answers[1]}},
           {{"done", Json::object()}}}}},
        {{"steps",
          {{{"tool", "Bash"}, {"input", {{"command", "printf 'print(\"hello, world\")\\n' > hello.py"}}}, {"run", true}},
           {{"text", answers[2]}},
           {{"done", Json::object()}}}}}}}};
  const auto fake = fake_claude_folder(dir.path());
  const auto scenario = dir.write("fake/scenario.json", json::write(scenario_value));

  // The reader's account: a home of its own, so the default data folder is a fresh one.
  const std::map<std::string, std::optional<std::string>> account = {
      {"HOME", home.string()},         {"PELLAKIN_DATA_DIR", std::nullopt}, {"XDG_DATA_HOME", std::nullopt},
      {"CORVESSA_URL", std::nullopt}, {"CORVESSA_RUNNER_TOKEN", std::nullopt}};
  auto serve_env = account;
  // The fake's scenario lies beside its program, whose folder a sandboxed run is shown.
  serve_env["PELLAKIN_CLAUDE_BIN"] = (fake / "bin" / "claude").string();
  serve_env["PK_FAKE_SCENARIO"] = scenario.string();
  const FakeStateServer state(fake / "fake.log", scenario);
  serve_env["PK_FAKE_STATE_PORT"] = std::to_string(state.port());
  serve_env["TMPDIR"] = dir.path().string();
  // A free port in place of the default one; the commands read the address from `serve pair`.
  ServeProcess serve({"--port", "0"}, serve_env, engine.string());
  ASSERT_TRUE(serve.wait_for_banner()) << serve.err();
  EXPECT_NE(serve.out().find("data " + (home / ".local/share/com.pellakin.app").string()), std::string::npos)
      << serve.out();

  // Each block that reads the chat waits for the next answer.
  std::size_t answered = 0;
  std::string script;
  for (const auto& block : quick.blocks) {
    if (!block.reads_answer) {
      script += block.text;
      continue;
    }
    ASSERT_LT(answered, answers.size()) << "more blocks read an answer than the agent gives";
    const std::string name = "pk_read_answer_" + std::to_string(answered);
    script += name + "() {\n" + block.text + "}\n";
    script += "until " + name + " | grep -qF 'assistant: " + answers[answered] + "'; do sleep 0.2; done\n" + name + "\n";
    ++answered;
  }
  ASSERT_EQ(answered, answers.size()) << "the README reads fewer answers than the agent gives";
  process::Command shell("/bin/bash");
  shell.args({"-e", "-o", "pipefail", "-c", script}).cwd(checkout.string());
  apply_env(shell, account);
  // The answers end the waiting; the limit only ends a test whose answer never comes.
  auto ran = process::run(shell, {.timeout = std::chrono::seconds(120)});
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_FALSE(ran->timed_out) << ran->out << ran->err << serve.err();
  EXPECT_TRUE(ran->status.success()) << ran->status.describe() << "\n" << ran->err;
  EXPECT_NE(ran->out.find("Pairing code: "), std::string::npos) << ran->out;
  // The message the device sent is in the chat the owner reads, followed by the agent's answers.
  EXPECT_NE(ran->out.find("\nuser: "), std::string::npos) << ran->out;
  for (const auto& answer : answers) EXPECT_NE(ran->out.find("\nassistant: " + answer + "\n"), std::string::npos) << ran->out << ran->err;
  // The write went through inside the run, into the agent's own layer; the home has no such file.
  EXPECT_NE(ran->out.find("\ntool: \u21b3 (no output)\n"), std::string::npos) << ran->out;
  EXPECT_FALSE(stdfs::exists(outside)) << "the run wrote outside its workspace";
  std::string kept;
  std::error_code ec;
  for (const auto& agent : stdfs::directory_iterator(home / ".local/share/com.pellakin.app/cache-layers", ec))
    if (stdfs::exists(agent.path() / "home/upper/outside.txt")) kept = read_file(agent.path() / "home/upper/outside.txt");
  EXPECT_EQ(kept, "hi\n");
  // The repository made after the agent is told once in its chat, in the words the README quotes.
  const std::string note = "had no git repository when it was chosen and holds one now";
  EXPECT_NE(read_file(PELLAKIN_README).find('"' + note + '"'), std::string::npos);
  auto db = sqlite::Database::open(home / ".local/share/com.pellakin.app/pellakin.sqlite3", sqlite::OpenMode::read_only);
  ASSERT_TRUE(db) << db.error().message;
  auto told = db->query_value<int64_t>(
      "SELECT COUNT(*) FROM messages WHERE role = 'system' AND content LIKE ?1",
      "% " + note + " %");
  EXPECT_EQ(told ? told->value_or(0) : -1, 1);
  // The change the third turn made was committed, then taken back by its checkpoint.
  EXPECT_NE(ran->out.find("+print(\"hello, world\")\n"), std::string::npos) << ran->out;
  EXPECT_NE(ran->out.find("Say hello, world\nThe first version\n"), std::string::npos) << ran->out;
  // The Push of the agent made on the repository reached the bare repository on disk itself.
  EXPECT_NE(ran->out.find("\n{\"remote\":\"origin\",\"branch\":\""), std::string::npos) << ran->out << ran->err;
  EXPECT_EQ(git(home / "pellakin-remote.git", {"log", "--format=%s"}), "Say hello, world\nThe first version\n");
  // The answers as the README prints them: the Commit's, and the restore's, which takes back the
  // turn's file alone (the walls' own files in the workspace are none of the turn's changes).
  EXPECT_NE(ran->out.find("\n{\"subject\":\"Say hello, world\"}\n"), std::string::npos) << ran->out;
  EXPECT_NE(ran->out.find("\n{\"restored\":[\"hello.py\"],\"conflicts\":[]}\n"), std::string::npos) << ran->out;
  EXPECT_EQ(read_file(home / "pellakin-work/hello.py"), "print(\"hi\")\n");

  // A reader who runs a block again, or gives a wrong id, sees the engine's refusal and the
  // shell stops there, rather than going on with `null` as the token or in every answer.
  ASSERT_GE(quick.blocks.size(), 4u);
  const std::string pairing = quick.blocks[0].text + quick.blocks[1].text;
  std::string sending;
  for (const auto& block : quick.blocks)
    if (sending.empty() && block.text.find("rpc send_message ") != std::string::npos) sending = block.text;
  ASSERT_NE(sending, "");
  const struct {
    std::string script, refusal;
  } refused[] = {
      {pairing + quick.blocks[1].text, "The pairing code is wrong or expired\n"},
      {pairing + "AGENT=no-such-agent\n" + sending,
       "agent not found: no-such-agent (`list_agents` lists every agent with its id)\n"},
  };
  for (const auto& [again, refusal] : refused) {
    process::Command shell_again("/bin/bash");
    shell_again.args({"-e", "-o", "pipefail", "-c", again}).cwd(checkout.string());
    apply_env(shell_again, account);
    auto out = process::run(shell_again, {.timeout = std::chrono::seconds(60)});
    ASSERT_TRUE(out) << out.error();
    EXPECT_FALSE(out->status.success()) << again << "\n" << out->out;
    EXPECT_NE(out->err.find(refusal), std::string::npos) << again << "\n" << out->err;
    EXPECT_EQ(out->out.find("null"), std::string::npos) << out->out;
  }
  EXPECT_EQ(serve.stop(SIGTERM), 0) << serve.err();
}

// A reader meets the first command and the pairing step on the README's first screens, before
// any reference matter: the first line of each (1-based) lies within its first 80 lines.
TEST(ReadmeQuickStart, TheFirstCommandAndThePairingComeFirst) {
  const auto lines = readme_lines(read_file(PELLAKIN_README));
  auto first_line_of = [&](auto matches) -> std::size_t {
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (matches(lines[i])) return i + 1;
    return lines.size() + 1;
  };
  const std::size_t first_command = first_line_of([](const std::string& l) { return l.starts_with("./scripts/setup && make run"); });
  const std::size_t pairing = first_line_of([](const std::string& l) { return l.starts_with("### 2. Pair a device"); });
  const std::size_t pairing_command = first_line_of([](const std::string& l) { return l == run_marker; });
  EXPECT_LE(first_command, 80u);
  EXPECT_LE(pairing, 80u);
  EXPECT_LE(pairing_command, 80u);
  EXPECT_LT(first_command, pairing);
  EXPECT_LT(pairing, pairing_command);
}

// The checkout the README's set-up runs in.
stdfs::path readme_checkout() { return stdfs::path(PELLAKIN_README).parent_path(); }

// A checkout in `dir` that holds the set-up script and little else: the script as `setup` there.
process::Command setup_of_bare_checkout(const TempDir& dir) {
  const stdfs::path checkout = dir / "checkout";
  stdfs::create_directories(checkout / "scripts");
  stdfs::copy_file(readme_checkout() / "scripts/setup", checkout / "scripts/setup");
  return process::Command((checkout / "scripts/setup").string());
}

// The run of a set-up that cannot succeed: it fails in its own time and says what to do next.
// Its standard error.
std::string failed_setup_errors(const process::Command& setup) {
  auto ran = process::run(setup, {.timeout = std::chrono::seconds(120)});
  if (!ran) {
    ADD_FAILURE() << ran.error();
    return "";
  }
  EXPECT_FALSE(ran->timed_out);
  EXPECT_FALSE(ran->status.success()) << ran->out;
  EXPECT_NE(ran->err.find("then run ./scripts/setup again"), std::string::npos) << ran->err;
  return ran->err;
}

// The set-up before the quick start, in a checkout whose npm folder is not filled yet, with npm's
// registry refusing connections and an empty npm cache: it names the failing step, shows npm's own
// error and what to try, and fails.
TEST(ReadmeQuickStart, TheSetUpSaysWhyNpmFailed) {
  TempDir dir;
  process::Command setup = setup_of_bare_checkout(dir);
  const stdfs::path folder = dir / "checkout/engine/tests/mcp_client";
  stdfs::create_directories(folder);
  for (const char* name : {"package.json", "package-lock.json"})
    stdfs::copy_file(readme_checkout() / "engine/tests/mcp_client" / name, folder / name);
  setup.env("npm_config_registry", "http://127.0.0.1:9")  // the discard port: nothing listens
      .env("npm_config_cache", (dir / "npm-cache").string())
      .env("npm_config_fetch_retries", "0");
  const std::string err = failed_setup_errors(setup);
  EXPECT_NE(err.find("setup: npm ci in engine/tests/mcp_client failed (exit "), std::string::npos) << err;
  EXPECT_NE(err.find("ECONNREFUSED"), std::string::npos) << err;
}

// The set-up on a machine whose package source cannot be reached (package tools that answer as
// such a machine's do): it says so, with apt's own lines, and installs nothing, rather than
// trying the install and failing on every package as if its name were wrong.
TEST(ReadmeQuickStart, TheSetUpSaysThePackageSourceCouldNotBeReached) {
  TempDir dir;
  process::Command setup = setup_of_bare_checkout(dir);
  const stdfs::path bin = dir / "bin";
  stdfs::create_directories(bin);
  for (const char* name : {"apt-get", "dpkg", "sudo"})
    stdfs::create_symlink(std::string(PELLAKIN_FAKES_DIR) + "/fake_apt", bin / name);
  const char* path = std::getenv("PATH");
  setup.env("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")).env("FAKE_APT_LOG", (dir / "apt.log").string());
  const std::string err = failed_setup_errors(setup);
  EXPECT_NE(err.find("setup: the package source could not be reached: nothing was installed\n"), std::string::npos)
      << err;
  EXPECT_NE(err.find("setup: apt-get update failed (exit 100); its last lines:"), std::string::npos) << err;
  EXPECT_NE(err.find("Temporary failure resolving 'deb.debian.org'"), std::string::npos) << err;
  EXPECT_EQ(err.find("Unable to locate package"), std::string::npos) << err;
  EXPECT_EQ(read_file(dir / "apt.log").find("apt-get install"), std::string::npos);
}

// The set-up as a user who is not root on a machine without sudo: it names the missing packages
// and who may install them, and starts no package tool.
TEST(ReadmeQuickStart, TheSetUpWithoutSudoSaysWhoMayInstall) {
  TempDir dir;
  process::Command setup = setup_of_bare_checkout(dir);
  const stdfs::path bin = dir / "bin";
  stdfs::create_directories(bin);
  for (const char* name : {"apt-get", "dpkg"}) stdfs::create_symlink(std::string(PELLAKIN_FAKES_DIR) + "/fake_apt", bin / name);
  for (const char* tool : {"bash", "dirname"}) {
    auto found = process::find_executable(tool, "/usr/bin:/bin");
    ASSERT_TRUE(found) << tool;
    stdfs::create_symlink(*found, bin / tool);
  }
  dir.write("bin/id", "#!/bin/sh\necho 1000\n", 0755);
  // Only these on the search path: no sudo, whatever the machine has.
  setup.env("PATH", bin.string()).env("FAKE_APT_LOG", (dir / "apt.log").string());
  const std::string err = failed_setup_errors(setup);
  EXPECT_NE(err.find(" Debian packages are missing: build-essential make g++ "), std::string::npos) << err;
  EXPECT_NE(err.find("\nsetup: installing them needs root, and sudo is not installed: as root, apt-get install the "
                     "names above (or install sudo), then run ./scripts/setup again\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(read_file(dir / "apt.log").find("apt-get"), std::string::npos);
}

// `make run` as a user in a checkout where a build ran as root (`sudo make run`): make says whose
// file stops it and what to remove before cmake meets it; once the folder is the user's, cmake runs.
TEST(ReadmeQuickStart, MakeSaysWhoseBuildFolderStopsTheBuild) {
  if (::geteuid() != 0 || !process::find_executable("setpriv", "/usr/bin:/bin:/usr/sbin:/sbin"))
    GTEST_SKIP() << "needs root, to leave files of root's for another user's make";
  TempDir dir;
  stdfs::permissions(dir.path(), stdfs::perms::owner_all | stdfs::perms::group_read | stdfs::perms::group_exec |
                                     stdfs::perms::others_read | stdfs::perms::others_exec);
  const stdfs::path checkout = dir / "checkout", cache = checkout / "build/release/CMakeCache.txt";
  stdfs::create_directories(cache.parent_path());
  stdfs::copy_file(PELLAKIN_MAKEFILE, checkout / "Makefile");
  dir.write("checkout/scripts/setup", "#!/bin/sh\n", 0755);
  dir.write("checkout/build/release/CMakeCache.txt", "");
  // cmake's stand-in notes that the build got as far as cmake.
  dir.write("bin/cmake", "#!/bin/sh\necho \"$@\" >> \"$(dirname \"$0\")/ran\"\n", 0755);
  const stdfs::path ran = dir / "bin/ran";
  // Readable to the other user whatever the test's umask; its own folder stays root's to write.
  for (const auto& entry : stdfs::recursive_directory_iterator(dir.path()))
    stdfs::permissions(entry.path(), stdfs::perms::group_read | stdfs::perms::others_read |
                                         (entry.is_directory() || entry.path().filename() != "CMakeCache.txt"
                                              ? stdfs::perms::group_exec | stdfs::perms::others_exec
                                              : stdfs::perms::none),
                       stdfs::perm_options::add);
  auto hand_over = [&](const stdfs::path& path) { ASSERT_EQ(::lchown(path.c_str(), 65534, 65534), 0) << path; };
  hand_over(dir / "bin");
  const struct {
    std::vector<stdfs::path> theirs;  // handed to the user before the make
    std::string told;                 // what make says, or "" when cmake runs
  } cases[] = {
      {{}, "make: build belongs to root, not to nobody, so this build cannot write there (a build run as root?): "
           "remove build (sudo rm -rf build), then run make again\n"},
      {{checkout / "build", checkout / "build/release"},
       "make: build/release/CMakeCache.txt belongs to root, not to nobody, so this build cannot write there (a build "
       "run as root?): remove build/release (sudo rm -rf build/release), then run make again\n"},
      {{cache}, ""},
  };
  for (const auto& [theirs, told] : cases) {
    for (const auto& path : theirs) hand_over(path);
    process::Command make("setpriv");
    make.args({"--reuid=65534", "--regid=65534", "--clear-groups", "--", "make", "--no-print-directory", "engine"})
        .cwd(checkout.string())
        .env("PATH", (dir / "bin").string() + ":/usr/bin:/bin");
    auto out = process::run(make, {.timeout = std::chrono::seconds(60)});
    ASSERT_TRUE(out) << out.error();
    if (told.empty()) {
      EXPECT_TRUE(out->status.success()) << out->err;
      EXPECT_TRUE(stdfs::exists(ran)) << out->err;
      continue;
    }
    EXPECT_FALSE(out->status.success());
    EXPECT_NE(out->err.find(told), std::string::npos) << out->err;
    EXPECT_FALSE(stdfs::exists(ran)) << "cmake ran: " << out->err;
  }
}

}  // namespace
}  // namespace pellakin::e2e
