#include "engine/src/task_run/check_detect.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/testing/temp_dir.hpp"
#include "engine/src/goals/goal_text.hpp"
#include "engine/src/sandbox/run_output.hpp"

namespace pellakin::task_run {
namespace {

namespace fs = std::filesystem;

// A folder of scripted tools that only need to exist on the PATH for detection.
std::string scripted_tools(const fs::path& bin, std::initializer_list<const char*> names) {
  fs::create_directories(bin);
  for (const char* name : names) {
    fs::path p = bin / name;
    std::ofstream(p) << "#!/bin/sh\nexit 0\n";
    ::chmod(p.c_str(), 0755);
  }
  return bin.string();
}

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

agent::AgentCoding auto_coding(std::vector<std::string> allowed) {
  auto c = agent::default_agent_coding();
  c.enabled = true;
  c.verify_auto = true;
  c.shell_access = "auto";
  c.allow_commands = std::move(allowed);
  return c;
}

TEST(CheckDetect, ProjectFilesGiveTheirCandidatesInOrder) {
  pellakin::testing::TempDir dir;
  std::string path = scripted_tools(dir / "bin", {"npm", "cargo", "python", "python3", "go", "make"});
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {"npm lint beats test",
       {{"package.json", R"({"scripts":{"lint":"eslint .","test":"jest"}})"}, {"node_modules/.keep", ""}},
       {"npm run lint"}},
      {"npm placeholder test",
       {{"package.json", R"({"scripts":{"test":"echo \"Error: no test specified\" && exit 1"}})"},
        {"node_modules/.keep", ""}},
       {}},
      {"npm test when nothing else", {{"package.json", R"({"scripts":{"test":"jest"}})"}, {"node_modules/.keep", ""}},
       {"npm test"}},
      {"pnpm by its lock file",
       {{"package.json", R"({"scripts":{"check":"tsc"}})"}, {"pnpm-lock.yaml", ""}, {"node_modules/.keep", ""}},
       {}},  // pnpm is not on the PATH
      {"watchers and servers",
       {{"package.json", R"({"scripts":{"typecheck":"tsc --watch","check":"vite serve","lint":"serve ."}})"},
        {"node_modules/.keep", ""}},
       {}},
      {"node without node_modules", {{"package.json", R"({"scripts":{"lint":"eslint ."}})"}}, {}},
      {"cargo", {{"Cargo.toml", "[package]\n"}}, {"cargo check"}},
      {"pytest with both pythons", {{"pytest.ini", ""}, {"tests/test_a.py", ""}},
       {"python -m pytest -x -q", "python3 -m pytest -x -q"}},
      {"pytest named in requirements, top-level test file", {{"requirements.txt", "pytest\n"}, {"a_test.py", ""}},
       {"python -m pytest -x -q", "python3 -m pytest -x -q"}},
      {"pytest in a venv", {{"pytest.ini", ""}, {"test/x.py", ""}, {".venv/bin/python", ""}},
       {".venv/bin/python -m pytest -x -q"}},
      {"pytest without tests", {{"pytest.ini", ""}}, {}},
      {"go", {{"go.mod", "module x\n"}}, {"go vet ./..."}},
      {"make test target", {{"Makefile", "all:\n\ttrue\ntest: all\n\ttrue\n"}}, {"make test"}},
      {"make variable only", {{"Makefile", "test:= 1\n"}}, {}},
      {"the first makefile with the target", {{"GNUmakefile", "test:= 1\n"}, {"Makefile", "test:\n"}}, {"make test"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    fs::path ws = dir / ("ws" + std::to_string(n++));
    fs::create_directories(ws);
    for (const auto& [name, text] : c.files) write(ws / name, text);
    EXPECT_EQ(check_candidates(ws.string(), path), c.want) << c.name;
  }
}

TEST(CheckDetect, AConfiguredCheckWinsAndNamesAScript) {
  auto c = auto_coding({});
  c.scripts = {{"s1", "Unit tests", "make unit"}};
  c.verify_script = " s1 ";
  EXPECT_EQ(resolve_check_script(c), (CheckChoice{"Unit tests", "make unit", true}));
  c.verify_script = "Unit tests";
  EXPECT_EQ(resolve_check_script(c), (CheckChoice{"Unit tests", "make unit", true}));
  c.verify_script = "test -f ok.txt";
  EXPECT_EQ(detect_check_command(c, "/nonexistent", "readonly", ""), (CheckChoice{"test -f ok.txt", "test -f ok.txt", false}));
  c.verify_script = "  ";
  EXPECT_EQ(resolve_check_script(c), std::nullopt);
  c.enabled = false;
  c.verify_script = "x";
  EXPECT_EQ(resolve_check_script(c), std::nullopt);
}

TEST(CheckDetect, AnUnchangedFolderReusesItsCandidates) {
  pellakin::testing::TempDir dir;
  std::string path = scripted_tools(dir / "bin", {"make"});
  fs::path ws = dir / "ws";
  write(ws / "Makefile", "test:\n\ttrue\n");
  auto allowed = auto_coding({"make"});
  EXPECT_EQ(detect_check_command(allowed, ws.string(), "edit", path),
            (CheckChoice{"auto: make test", "make test", false}));
  EXPECT_EQ(detect_check_command(allowed, ws.string(), "readonly", path), std::nullopt);
  auto ask_mode = allowed;
  ask_mode.shell_access = "ask";
  EXPECT_EQ(detect_check_command(ask_mode, ws.string(), "edit", path), std::nullopt);

  // The tool leaves the PATH, the project files stay: the stored candidate is still offered.
  fs::remove(dir / "bin" / "make");
  EXPECT_EQ(detect_check_command(allowed, ws.string(), "edit", path),
            (CheckChoice{"auto: make test", "make test", false}));
  // A changed project file makes a fresh detection, which no longer finds the tool.
  write(ws / "Makefile", "test:\n\ttrue\n# changed\n");
  EXPECT_EQ(detect_check_command(allowed, ws.string(), "edit", path), std::nullopt);
}

TEST(CheckDetect, ScriptTextsThatWatchOrServeAreRefused) {
  struct Case {
    const char* script;
    bool usable;
  };
  for (auto c : std::vector<Case>{{"eslint .", true},
                                  {"  ", false},
                                  {"jest --watch", false},
                                  {"tsc -w", false},
                                  {"vitest WATCH", false},
                                  {"watchman-lint", true},
                                  {"serve dist", false},
                                  {"vite serve", false},
                                  {"observe", true},
                                  {"echo \"Error: No test specified\"", false}}) {
    EXPECT_EQ(npm_script_usable(c.script), c.usable) << c.script;
  }
}

TEST(CheckOutput, LongOutputKeepsHeadAndTailOnCharacterBoundaries) {
  std::string out(10000, 'a');
  std::string cut = cut_check_output(out);
  EXPECT_EQ(cut, std::string(4096, 'a') + "\n… [1808 bytes cut] …\n" + std::string(4096, 'a'));
  EXPECT_EQ(cut_check_output(std::string(8192, 'b')), std::string(8192, 'b'));
  // A two-byte character across the head's end moves the cut before it.
  std::string wide = std::string(4095, 'x') + "é" + std::string(6000, 'y');
  std::string c2 = cut_check_output(wide);
  EXPECT_TRUE(c2.starts_with(std::string(4095, 'x') + "\n… [")) << c2.substr(4090, 20);
  EXPECT_EQ(goals::keep_last_chars("héllo", 4), "éllo");
  EXPECT_EQ(goals::keep_last_chars("hi", 4), "hi");
}

TEST(CheckMemory, FailuresCountInARowAndAPassForgets) {
  auto key = check_failure_key("/data-memory-test", "/tmp/../tmp/ws-memory", "npm test");
  EXPECT_EQ(key, check_failure_key("/data-memory-test", "/tmp/ws-memory", "npm test"));
  uint64_t one = sandbox::output_fingerprint("failed after 12 ms");
  EXPECT_EQ(one, sandbox::output_fingerprint("failed after 345 ms"));
  EXPECT_NE(one, sandbox::output_fingerprint("failed after ms"));
  record_check_result(key, false, one);
  record_check_result(key, false, one);
  auto seen = check_failures_of(key);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->count, 2u);
  EXPECT_EQ(seen->first, seen->latest);
  record_check_result(key, false, 7);
  EXPECT_NE(check_failures_of(key)->latest, check_failures_of(key)->first);
  record_check_result(key, true, 0);
  EXPECT_FALSE(check_failures_of(key));
}

}  // namespace
}  // namespace pellakin::task_run
