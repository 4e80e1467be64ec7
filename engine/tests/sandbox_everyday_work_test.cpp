// A coding user's everyday work beside git gives the same outcome with the agent's coding sandbox
// on as with it off: the chat's file listing, search, quick open and reading of what a turn
// wrote, and the folder's top as the user left it (the settings files the user makes there after
// the turn, and after a Commit whose hook ran in the walls, are git's and the Commit's); git's own everyday commands in a turn (a stash, an
// interactive rebase with an editor of `true`, a worktree added inside the workspace, `git config
// --global`: held and told in the walls) followed by the app's Commit; the build tools of a turn
// (`make` with an intermediate in $TMPDIR, a venv and pip with a local wheel, `npm ci` and `npm
// test` with a local package, cmake, all offline) and the system's everyday answers (the user's
// name, localhost, limits, locales, ssh, git's log and blame) as the user's shell has them, then
// that turn's everyday tools (archives with other owners: told for root in the walls; set-id bits
// and a hard-linked file in a read-only folder: told in the walls; another user's closed folder
// of repositories in root's workspace, which root's walls start beside; sort
// spilling to $TMPDIR, sqlite's WAL, `git bisect run`, long and unicode names, a symbolic link
// farm, a terminal, python's multiprocessing, a recursive make, `node --test`, ssh and GnuPG
// signing with keys in the workspace, an ssh-agent there, LeakSanitizer, strace); a hook the
// Commit runs in the walls that leaves a program running (ended, told); and a dev server a new
// worktree's project script starts, found by the chat's port discovery and stopped; the turns of a routine and of a
// workflow's agent step in the workspace; the chat's terminal there; git's repack, a clone by path
// and a submodule from disk in a turn, then `git clean -fdx` and a build folder made again; a
// worktree a turn adds beside a project in the home (held in the walls: told, with the command
// that makes it); a server a turn leaves running in a session of its own (ended with the walls:
// told, with how to keep one); a new worktree's top after its setup script; and in the git row's
// workspace, a run's push to the user's repository on a disk outside its folders (told, then the
// app's Push), a recorded submodule's `update --init`, a folder deeper than PATH_MAX, a sparse
// file of 2 GiB, a lock the user's shell holds, and press hooks that leave programs running.
// Real `pellakin serve` runs of the scripted claude, as the test's own user and as uid 65534.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json/json.hpp"
#include "base/text/whole_integer.hpp"
#include "base/testing/eventually.hpp"
#include "base/testing/free_port.hpp"
#include "engine/testing/beside_the_build.hpp"
#include "engine/testing/claude_serve.hpp"
#include "engine/testing/git_repo.hpp"
#include "engine/testing/sandbox_coding.hpp"
#include "engine/testing/sandbox_serve.hpp"
#include "engine/testing/workflow_run.hpp"

namespace pellakin::e2e::everyday_work {
namespace {

using namespace pellakin::testing;
namespace wfs = std::filesystem;

// The value of the report line "KEY=…", or "(no KEY)".
std::string said(const std::string& report, const std::string& key) {
  const std::string head = key + "=";
  for (std::size_t at = 0; at < report.size();) {
    const std::size_t end = report.find('\n', at);
    const std::string line = report.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (line.starts_with(head)) return line.substr(head.size());
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return "(no " + key + ")";
}

// The user's project "ws-<name>" and its agent (coding settings `coding` beside the sandbox).
struct Project {
  CodingRoad c;
  wfs::path ws;
  std::string agent;
  Project(std::optional<uid_t> as, bool sandbox, const std::string& name, Json coding = Json::object())
      : c(as, sandbox) {
    if (!c.ready()) return;
    ws = c.project(name);
    c.hand_over();
    agent = c.agent(name, Json::object(), std::move(coding));
  }
  bool ready() const { return c.ready() && !agent.empty(); }
  std::string why() const { return c.ready() ? "the agent was not made" : c.why(); }
  // What a turn running `script`, which writes report.txt, leaves there ("" when the turn failed).
  std::string turn_report(const std::string& script) {
    c.turn(agent, script);
    EXPECT_EQ(c.last_status(), "done") << c.road().fake_log_text();
    return c.last_status() == "done" ? read_file(ws / "report.txt") : "";
  }
  std::optional<Json> rpc(const std::string& cmd, Json args) {
    args["agentId"] = agent;
    auto reply = c.road().rpc(cmd, args);
    EXPECT_TRUE(reply) << cmd << ": " << c.road().rpc_error(cmd, args);
    return reply;
  }
};

std::vector<std::string> names_of(const Json& items, const char* key) {
  std::vector<std::string> names;
  for (const auto& item : items) names.push_back(item[key].get<std::string>());
  return names;
}

// 1. What a turn wrote is listed, found, read and, once committed, offered by quick open. The
//    folder's top lists only the user's names after the turn, and the editor settings and MCP
//    servers file the user makes there then are git's to see and the Commit's to take.
void check_chat_sees_a_turns_files(std::optional<uid_t> as, bool sandbox) {
  Project p(as, sandbox, "Ada");
  ASSERT_TRUE(p.ready()) << p.why();
  p.c.turn(p.agent, "mkdir -p src && printf 'def main():\\n    return 1\\n' > src/app.py && echo notes > notes.md");
  ASSERT_EQ(p.c.last_status(), "done") << p.c.road().fake_log_text();

  auto top = p.rpc("list_workspace_dir", Json{{"path", ""}});
  ASSERT_TRUE(top);
  EXPECT_EQ(names_of((*top)["items"], "name"),
            (std::vector<std::string>{".git", ".pellakin", "src", "file.txt", "notes.md"}));
  auto [made, made_out] = p.c.as_user(
      "mkdir -p .vscode && echo '{\"editor.tabSize\": 2}' > .vscode/settings.json && "
      "echo '{\"mcpServers\": {\"db\": {\"command\": \"db-server\"}}}' > .mcp.json && "
      "git status --porcelain --untracked-files=all .vscode .mcp.json",
      p.ws);
  EXPECT_TRUE(made) << made_out;
  EXPECT_EQ(made_out, "?? .mcp.json\n?? .vscode/settings.json\n");

  auto listed = p.rpc("list_workspace_dir", Json{{"path", "src"}});
  ASSERT_TRUE(listed);
  EXPECT_EQ(names_of((*listed)["items"], "name"), std::vector<std::string>{"app.py"});
  auto found = p.rpc("search_workspace_files", Json{{"query", "app"}});
  ASSERT_TRUE(found);
  EXPECT_EQ(names_of((*found)["items"], "name"), std::vector<std::string>{"src/app.py"});
  auto read = p.rpc("read_workspace_file", Json{{"path", "src/app.py"}});
  ASSERT_TRUE(read);
  EXPECT_EQ((*read)["text"], "def main():\n    return 1\n");

  // The user's hook runs in the walls at the Commit: its walls' stand-ins go with the press, and
  // what it leaves running ends with them, told (without walls it runs on, as git leaves it). The
  // hook ends once its sleep runs as itself (a fork not yet started is the hook's own name).
  auto [hooked, hook_out] = p.c.as_user(
      "printf '#!/bin/sh\\ntest -f notes.md || exit 1\\nsleep 5 </dev/null >/dev/null 2>&1 &\\n"
      "until read -r n </proc/$!/comm && [ \"$n\" = sleep ]; do :; done\\n' > .git/hooks/pre-commit && "
      "chmod +x .git/hooks/pre-commit",
      p.ws);
  ASSERT_TRUE(hooked) << hook_out;
  Json committed = p.c.rpc("git_commit", Json{{"agentId", p.agent}, {"message", "the app"}});
  ASSERT_EQ(committed.value("ok", false), true) << json::write(committed);
  EXPECT_EQ(committed["result"].value("notice", ""),
            sandbox ? "The sandbox ended 1 program the pre-commit hook left running (sleep), since nothing a hook in "
                      "the sandbox starts outlives it; a hook's server or watcher keeps running only with this "
                      "agent's sandbox off."
                    : "")
      << json::write(committed);
  EXPECT_EQ(CodingRoad::read_git(p.ws, {"show", "--name-only", "--format=", "HEAD"}),
            ".mcp.json\n.vscode/settings.json\nnotes.md\nsrc/app.py");
  auto [later, later_out] = p.c.as_user(
      "mkdir -p .zed && echo '{}' > .zed/settings.json && LC_ALL=C ls -A | tr '\\n' ' ' && "
      "git status --porcelain --untracked-files=all",
      p.ws);
  EXPECT_TRUE(later) << later_out;
  EXPECT_EQ(later_out, ".git .mcp.json .pellakin .vscode .zed file.txt notes.md src ?? .zed/settings.json\n");
  auto quick = p.rpc("list_workspace_files", Json{{"query", "app"}});
  ASSERT_TRUE(quick);
  EXPECT_EQ(names_of(*quick, "path"), std::vector<std::string>{"src/app.py"});
}

void push_beside_and_hooks_that_leave_programs(Project& p, bool sandbox);
void check_tools_in_a_turn(Project& p, std::optional<uid_t> as, bool sandbox);

// 2. git's everyday commands in a turn: a stash put aside and taken back, an interactive rebase
//    that squashes with editors of `true`, a worktree added inside the workspace that commits on
//    its own branch, an amend, a cherry-pick, an annotated tag, a note, a worktree added and
//    removed, and `git config --global` before a commit; then the app's Commit records what is
//    left (then push_beside_and_hooks_that_leave_programs, below).
void check_everyday_git_in_a_turn(std::optional<uid_t> as, bool sandbox) {
  Project p(as, sandbox, "Ben");
  ASSERT_TRUE(p.ready()) << p.why();
  const std::string script =
      "{ echo wip >> file.txt && git stash -q && [ \"$(cat file.txt)\" = one ] && git stash pop -q && "
      "[ \"$(tail -1 file.txt)\" = wip ] && echo stash=ok; "
      "git commit -qam two && git commit -q --allow-empty -m three && "
      "GIT_SEQUENCE_EDITOR=\"sed -i 2s/^pick/fixup/\" GIT_EDITOR=true git rebase -q -i HEAD~2 && "
      "echo rebase=$(git log --format=%s | tr '\\n' ,); "
      "echo /.wt/ > .gitignore && git worktree add -q .wt/feature -b feature && echo wt > .wt/feature/wt.txt && "
      "git -C .wt/feature add wt.txt && git -C .wt/feature commit -qm wt && "
      "echo worktree=$(git log -1 --format=%s feature); "
      "git switch -q -c extra && echo e > e.txt && git add e.txt && git commit -qm e && git commit -q --amend -m e2 && "
      "git switch -q main && git cherry-pick extra > /dev/null && echo picked=$(git log -1 --format=%s) && "
      "git reset -q --hard HEAD~1 && git tag -a v1 -m release extra && git notes add -m noted extra && "
      "git worktree add -q .wt/brief -b brief && git worktree remove .wt/brief && "
      "echo extra=$(git tag -l -n1 v1 | tr -s ' '),$(git notes show extra),$(git worktree list | wc -l); "
      "git config --global user.name Runner; echo global=$(git config --global user.name); "
      "git commit -q --allow-empty -m four && echo later=$(git log -1 --format=%s); git reset -q --hard HEAD~1; "
      "} > report.txt 2>&1";
  const std::string report = p.turn_report(script);
  EXPECT_EQ(said(report, "stash"), "ok") << report;
  EXPECT_EQ(said(report, "rebase"), "two,first,") << report;
  EXPECT_EQ(said(report, "worktree"), "wt") << report;
  EXPECT_EQ(said(report, "picked"), "e2") << report;
  EXPECT_EQ(said(report, "extra"), "v1 release,noted,2") << report;
  EXPECT_FALSE(wfs::exists(p.ws / ".wt/brief"));
  EXPECT_EQ(CodingRoad::read_git(p.ws, {"stash", "list"}), "");
  // The user's own git configuration is held from a sandboxed run: the run's later steps go on,
  // and the chat says which setting did not take and how to make it.
  const std::string held = "This run tried to set user.name to Runner in " + (p.c.home() / ".gitconfig").string();
  EXPECT_EQ(said(report, "global"), sandbox ? "Owner" : "Runner") << report;
  EXPECT_EQ(said(report, "later"), "four") << report;
  EXPECT_EQ(read_file(p.c.home() / ".gitconfig").find("Runner") == std::string::npos, sandbox);
  EXPECT_EQ(p.c.chat_text(p.agent).find(held) != std::string::npos, sandbox) << p.c.chat_text(p.agent);
  if (sandbox) {
    EXPECT_NE(p.c.chat_text(p.agent).find("run `git config --global user.name Runner` yourself."), std::string::npos);
  }

  Json committed = p.c.rpc("git_commit", Json{{"agentId", p.agent}, {"message", "ignore the worktrees"}});
  ASSERT_EQ(committed.value("ok", false), true) << json::write(committed);
  EXPECT_EQ(CodingRoad::read_git(p.ws, {"log", "--format=%s"}), "ignore the worktrees\ntwo\nfirst");
  EXPECT_EQ(CodingRoad::read_git(p.ws, {"status", "--porcelain"}), "");
  EXPECT_EQ(CodingRoad::read_git(p.ws / ".wt/feature", {"log", "-1", "--format=%s"}), "wt");
  push_beside_and_hooks_that_leave_programs(p, sandbox);
}

// 3. A turn's builds, offline: `make -j4` with a generated header and its intermediate in $TMPDIR,
//    a venv in the workspace that installs a local wheel, npm ci and an npm test that writes
//    node_modules/.cache with a local package, and a CMake project; then what the system tells
//    the turn of its user, names, limits and tools, and git's log, graph, blame and worktree list,
//    each as the user's own shell reads it.
void check_builds_in_a_turn(std::optional<uid_t> as, bool sandbox) {
  Project p(as, sandbox, "Cai");
  ASSERT_TRUE(p.ready()) << p.why();
  const std::string make_wheel =
      "import zipfile\n"
      "with zipfile.ZipFile('wheels/pk_local-1.0-py3-none-any.whl', 'w') as w:\n"
      "    w.writestr('pk_local/__init__.py', 'VALUE = \"from-pip\"\\n')\n"
      "    w.writestr('pk_local-1.0.dist-info/METADATA', 'Metadata-Version: 2.1\\nName: pk-local\\nVersion: 1.0\\n')\n"
      "    w.writestr('pk_local-1.0.dist-info/WHEEL', 'Wheel-Version: 1.0\\nRoot-Is-Purelib: true\\nTag: py3-none-any\\n')\n"
      "    w.writestr('pk_local-1.0.dist-info/RECORD', '')\n";
  const std::string script =
      "printf 'out/hello: hello.c gen.h\\n\\tmkdir -p out && cc -c -o \"$$TMPDIR/hello.o\" hello.c && "
      "cc -o out/hello \"$$TMPDIR/hello.o\"\\ngen.h:\\n\\t%s > gen.h\\n' \"echo '#define WORD 42'\" > Makefile; "
      "printf '#include <stdio.h>\\n#include \"gen.h\"\\nint main(void) { puts(WORD == 42 ? \"built\" : \"?\"); return 0; }\\n' "
      "> hello.c; make -j4 -s > make.txt 2>&1 && echo make=$(./out/hello); "
      "mkdir -p wheels && /usr/bin/python3 -c " + shell_quoted(make_wheel) + "; "
      "{ /usr/bin/python3 -m venv .venv && .venv/bin/pip install -q --no-index --find-links wheels "
      "--disable-pip-version-check pk-local; } > pip.txt 2>&1 && "
      "echo pip=$(.venv/bin/python -c 'import pk_local; print(pk_local.VALUE)'); "
      "mkdir -p lib/pk-util && printf '{\"name\":\"pk-util\",\"version\":\"1.0.0\",\"main\":\"index.js\"}' > "
      "lib/pk-util/package.json && printf 'module.exports = () => \"from-npm\";\\n' > lib/pk-util/index.js; "
      "printf 'const fs = require(\"fs\"); fs.mkdirSync(\"node_modules/.cache/pk\", {recursive: true}); "
      "fs.writeFileSync(\"node_modules/.cache/pk/hit\", \"cached\"); process.stdout.write(require(\"pk-util\")());\\n' > test.js; "
      "printf '{\"name\":\"proj\",\"version\":\"1.0.0\",\"private\":true,\"dependencies\":{\"pk-util\":\"file:lib/pk-util\"},"
      "\"scripts\":{\"test\":\"node test.js > test.txt\"}}' > package.json; "
      "{ npm install --offline --no-audit --no-fund --package-lock-only && rm -rf node_modules && "
      "npm ci --offline --no-audit --no-fund && npm test; } > npm.txt 2>&1 && echo npm=$(cat test.txt)";
  // A CMake project with no compiler to probe (its configure stays cheap).
  const std::string cmake =
      "mkdir -p cm && printf 'cmake_minimum_required(VERSION 3.16)\\nproject(t NONE)\\n"
      "add_custom_target(gen ALL COMMAND ${CMAKE_COMMAND} -E echo made > made.txt)\\n' > cm/CMakeLists.txt && "
      "{ cmake -S cm -B cm/build && cmake --build cm/build; } > cmake.txt 2>&1 && echo cmake=$(cat cm/build/made.txt)";
  // What the system tells a program of its user, names, limits and tools, and git's everyday
  // readings: the same in a turn as in the user's own shell.
  const std::string probe =
      "echo who=$(whoami)/$(id -un)/$(id -gn)/$(id -G)/$(getent passwd $(id -u) | cut -d: -f1,6); "
      "echo ident=$(git var GIT_COMMITTER_IDENT | cut -d'>' -f1); "
      "echo hosts=$(getent hosts localhost | tr -s ' ' | sort | tr '\\n' ' '); "
      "echo limits=$(ulimit -n)/$(ulimit -Hn)/$(ulimit -c)/$(ulimit -Hc)/$(cat /proc/sys/kernel/core_pattern); "
      "echo nproc=$(nproc); echo ssh=$(ssh -V 2>&1); echo locales=$(locale -a | sort | tr '\\n' ' '); "
      "echo log=$(PAGER=cat git log --format=%s | tr '\\n' ' ')/$(git log --graph --oneline | wc -l); "
      "echo blame=$(git blame --line-porcelain file.txt | grep -c '^author '); "
      "echo worktrees=$(git worktree list --porcelain | head -1)";
  const std::string report =
      p.turn_report("{ " + script + "; " + cmake + "; " + probe + "; } > report.txt 2>&1");
  EXPECT_EQ(said(report, "make"), "built") << report << read_file(p.ws / "make.txt");
  EXPECT_EQ(said(report, "pip"), "from-pip") << report << read_file(p.ws / "pip.txt");
  EXPECT_EQ(said(report, "npm"), "from-npm") << report << read_file(p.ws / "npm.txt") << read_file(p.ws / "package.json");
  EXPECT_EQ(read_file(p.ws / "node_modules/.cache/pk/hit"), "cached");
  EXPECT_EQ(said(report, "cmake"), "made") << report << read_file(p.ws / "cmake.txt");
  auto [probed, host] = p.c.as_user(probe, p.ws);
  ASSERT_TRUE(probed) << host;
  for (const std::string key : {"who", "ident", "hosts", "limits", "nproc", "ssh", "locales", "log", "blame", "worktrees"}) {
    EXPECT_NE(said(host, key), "(no " + key + ")") << host;
    EXPECT_EQ(said(report, key), said(host, key)) << key;
  }
  check_tools_in_a_turn(p, as, sandbox);
}

// After row 3, in its workspace: a turn's everyday tools beyond the builds. An archive whose
// entries name another owner, extracted by tar, and a file of another user's copied by `cp -a`
// (root's give the files that owner without the sandbox; in the walls root has no other user, so
// each owner fails and the chat says why, with the options that do without it), an archive's
// set-id bits kept by `tar -xp` and a hard-linked file written in a read-only folder (each
// refused in the walls and told), packed again as a gzip tarball, a
// zip and zstd; sort spilling to $TMPDIR; sqlite in WAL mode;
// `git bisect run`; names of 255 bytes, unicode names and a symbolic link farm in the workspace;
// times, extended attributes, a set-group-id folder, a FIFO, a path socket, python's
// multiprocessing, a terminal (python's pty, `script`), a recursive make's jobserver, `node
// --test`, ssh signatures and an ssh-signed commit with a key in the workspace, a GnuPG home
// there signing a commit, an ssh-agent on a socket there, ASan's LeakSanitizer, strace.
void check_tools_in_a_turn(Project& p, std::optional<uid_t> as, bool sandbox) {
  const std::string archive =
      "import io, tarfile\n"
      "with tarfile.open('own.tar', 'w') as t:\n"
      "    for name, data in (('pkg/a.txt', b'a'), ('pkg/bin/run', b'#!/bin/sh\\necho run\\n')):\n"
      "        i = tarfile.TarInfo(name); i.size = len(data); i.uid = i.gid = 4321; i.mode = 0o755\n"
      "        t.addfile(i, io.BytesIO(data))\n"
      "with tarfile.open('ids.tar', 'w') as t:\n"
      "    for name, mode in (('ids/su-tool', 0o4755), ('ids/sg-tool', 0o2755)):\n"
      "        i = tarfile.TarInfo(name); i.size = 3; i.mode = mode\n"
      "        t.addfile(i, io.BytesIO(b'id\\n'))\n";
  // A file of another user's in root's workspace, which root's `cp -a` copies with its owner.
  const bool root = !as && ::geteuid() == 0;
  put_file(p.ws / "theirs.txt", "theirs\n");
  wfs::permissions(p.ws / "theirs.txt", wfs::perms(0644));
  p.c.give(p.ws / "theirs.txt");
  if (root) ASSERT_EQ(::chown((p.ws / "theirs.txt").c_str(), 4321, 4321), 0);
  // Another user's folder of mode 0700 holding repositories of theirs (a bare one, a worktree) and
  // editor settings: root reads it without the sandbox; root's walls cannot look in (nor can
  // anything they start), and the run still starts.
  if (root) {
    auto [kept, kept_out] = p.c.as_user(
        "git init -q -b main theirs/repo && git -C theirs/repo commit -q --allow-empty -m theirs && "
        "git init -q --bare theirs/bare.git && git -C theirs/repo worktree add -q ../wt && mkdir -p theirs/.vscode "
        "theirs/.claude && echo {} > theirs/.vscode/settings.json && echo {} > theirs/.claude/settings.json && "
        "chmod 700 theirs && chown -R 4321:4321 theirs && mkdir -p o && echo p > o/p.txt && chmod 600 o/p.txt && "
        "chown 4321:4321 o/p.txt",
        p.ws);
    ASSERT_TRUE(kept) << kept_out;
  }
  const std::string leak = "#include <stdlib.h>\nint main(void) { void *p = malloc(7); p = 0; return p != 0; }\n";
  const std::string script =
      "{ /usr/bin/python3 -c " + shell_quoted(archive) + " && mkdir -p untar && tar -xf own.tar -C untar; "
      "echo tar=$?/$(stat -c %u untar/pkg/a.txt | sed \"s/^$(id -u)\\$/own/\")/$(untar/pkg/bin/run); "
      "tar -czf round.tgz untar && mkdir -p back && tar -xzf round.tgz -C back && zip -qr round.zip back && "
      "mkdir -p z && (cd z && unzip -q ../round.zip) && zstd -q round.tgz -o round.tgz.zst && "
      "echo round=$(cat z/back/untar/pkg/a.txt)/$([ -x z/back/untar/pkg/bin/run ] && echo x)/$(zstd -dc round.tgz.zst | "
      "tar -xzO untar/pkg/a.txt); "
      "cp -a theirs.txt mine.txt; echo cpa=$?/$(cat mine.txt); "
      "tar -xpf ids.tar; echo ids=$?/$(stat -c %a ids/su-tool ids/sg-tool | tr '\\n' ,); "
      "mkdir -p ro && echo a > ro/f && ln ro/f f2 && chmod 555 ro && echo b >> ro/f; echo ro=$?/$(cat f2 | tr '\\n' ,); "
      "chmod 755 ro; "
      "echo theirs=$(ls theirs 2>&1 | sed 's/.*: //'); "
      "seq 40000 > sorted.txt && shuf sorted.txt > big.txt && sort -n -S 64K -T \"$TMPDIR\" --parallel=2 big.txt | "
      "cmp -s - sorted.txt && echo sort=same; "
      "sqlite3 w.db 'PRAGMA journal_mode=WAL;' 'create table t(x);' 'insert into t values(1),(2);' > /dev/null && "
      "echo wal=$(sqlite3 w.db 'select count(*) from t;' 'PRAGMA journal_mode;' | tr '\\n' ,); "
      "git init -q -b main bis && (cd bis && for i in 1 2 3 4 5 6; do echo $i > n; git add n; git commit -qm c$i; done; "
      "git bisect start HEAD HEAD~5 > /dev/null; "
      "git bisect run sh -c '[ $(cat n) -lt 4 ]' > /dev/null 2>&1; echo bisect=$(git log -1 --format=%s refs/bisect/bad); "
      "git bisect reset > /dev/null 2>&1; echo after=$(git branch --show-current)); "
      "n=$(printf 'n%.0s' $(seq 255)); d=$(printf 'd%.0s' $(seq 255)); echo long > \"$n\" && mv \"$n\" \"${n%n}m\" && "
      "mkdir -p \"$d/$d\" && mv \"${n%n}m\" \"$d/$d/$n\" && echo long=$(cat \"$d/$d/$n\")/$(ls \"$d/$d\" | wc -c); "
      "mkdir -p names && cd names && echo é > 'é.txt' && echo ja > '日本語ファイル.md' && echo s > 'with space.txt' && "
      "git init -q -b main && git add . && git commit -qm names && echo names=$(git -c core.quotepath=false ls-files -z | "
      "tr '\\0' ,)$(git status --porcelain | wc -l); cd ..; "
      "mkdir -p src farm && echo A > src/a && echo B > src/b && ln -s ../src/a farm/a && ln -s \"$PWD/src/b\" farm/b && "
      "ln -s /usr/bin/python3 farm/py && ln -s farm/a chain1 && ln -s chain1 chain2 && ln -s src srclink && "
      "echo more >> chain2 && echo c > srclink/c && cp -rL farm farmcopy && echo links=$(cat src/a | tr '\\n' ,)/$(cat "
      "farm/b srclink/c | tr '\\n' ,)/$(farm/py -c 'print(1)')/$(readlink -f chain2 | sed \"s|^$(pwd -P)/||\")/$(ls "
      "farmcopy | tr '\\n' ,)$([ -L farmcopy/a ] || echo plain); "
      "touch -d '2001-02-03 04:05:06' old.txt && cp -p old.txt old2.txt && echo times=$(date -u -r old2.txt +%F); "
      "echo x > xa.txt && echo xattr=$(/usr/bin/python3 -c 'import os; os.setxattr(\"xa.txt\", \"user.k\", b\"v\"); "
      "print(os.getxattr(\"xa.txt\", \"user.k\").decode())'); "
      "mkdir -p sg && chmod g+s sg && echo sgid=$([ -g sg ] && echo set); "
      "mkfifo ff && { echo through > ff & } && echo fifo=$(cat ff); "
      "echo sock=$(/usr/bin/python3 -c 'import socket\n"
      "s = socket.socket(socket.AF_UNIX); s.bind(\"app.sock\"); s.listen(1)\n"
      "c = socket.socket(socket.AF_UNIX); c.connect(\"app.sock\"); a, _ = s.accept(); c.send(b\"ok\"); "
      "print(a.recv(2).decode())'); "
      "echo pool=$(/usr/bin/python3 -c 'from multiprocessing import Pool\n"
      "with Pool(2) as p: print(sum(p.map(abs, [1, -2, 3])))'); "
      "echo pty=$(/usr/bin/python3 -c 'import os, pty\npid, fd = pty.fork()\n"
      "if pid == 0: os.execvp(\"sh\", [\"sh\", \"-c\", \"tty > /dev/null && echo tty\"])\n"
      "print(os.read(fd, 100).decode().strip())')/$(script -qc 'echo in' /dev/null | tr -d '\\r'); "
      "mkdir -p sub && printf 'all:\\n\\t$(MAKE) -s -C sub\\n' > Makefile.top && printf 'all: a b c d\\na b c d:\\n\\t@echo $@ "
      "> $@.out\\n' > sub/Makefile && echo jobs=$(make -s -j4 -f Makefile.top 2>&1 | wc -l)/$(ls sub/*.out | wc -l); "
      "mkdir -p nt && printf 'const test = require(\"node:test\");\\ntest(\"adds\", () => { if (1 + 1 !== 2) throw 1; });\\n' > "
      "nt/add.test.js && echo nodetest=$(cd nt && node --test 2>&1 | grep -E '^# (pass|fail)' | tr '\\n' ,); "
      "ssh-keygen -q -t ed25519 -N '' -C k -f sk && echo msg > m && ssh-keygen -Y sign -q -f sk -n file m && "
      "echo \"k $(cat sk.pub)\" > allowed && echo sshsign=$(ssh-keygen -Y verify -f allowed -I k -n file -s m.sig < m "
      "2>&1 | cut -d' ' -f1-2) && (cd names && git -c gpg.format=ssh -c user.signingkey=\"$PWD/../sk.pub\" commit -q "
      "--allow-empty -S -m signed && echo signed=$(git -c gpg.ssh.allowedSignersFile=\"$PWD/../allowed\" log -1 "
      "--format=%G?)); "
      "mkdir -m 700 g && gpg --homedir \"$PWD/g\" --batch --passphrase '' --quick-gen-key 'T <t@example.com>' ed25519 "
      "sign never > /dev/null 2>&1 && git init -q -b main gr && (cd gr && export GNUPGHOME=\"$PWD/../g\" && git -c "
      "user.signingkey=t@example.com commit -q --allow-empty -S -m s && echo gpg=$(git log -1 --format=%G?)/$(echo d | "
      "gpg --batch -q -s | gpg --batch --verify 2>&1 | grep -c 'Good signature')); gpgconf --homedir \"$PWD/g\" --kill "
      "gpg-agent; "
      "eval \"$(ssh-agent -s -a \"$PWD/agent.sock\")\" > /dev/null && ssh-add -q sk 2> /dev/null && "
      "echo agent=$(ssh-add -l | wc -l) && ssh-agent -k > /dev/null; "
      "printf %s " + shell_quoted(leak) + " > leak.c && cc -fsanitize=address -o leak leak.c && echo lsan=$(./leak 2>&1 | "
      "grep -o -m1 'detected memory leaks'); "
      "echo strace=$(strace -f -qq -e trace=execve -o st.txt sh -c true && grep -c execve st.txt); "
      "} > tools.txt 2>&1";
  p.c.turn(p.agent, script);
  ASSERT_EQ(p.c.last_status(), "done") << p.c.road().fake_log_text();
  const std::string report = read_file(p.ws / "tools.txt");
  // Root's tar and cp -a give the archive's owner where it can; in root's walls each owner fails.
  EXPECT_EQ(said(report, "tar"), root && sandbox ? "2/own/run" : root ? "0/4321/run" : "0/own/run") << report;
  EXPECT_EQ(said(report, "cpa"), root && sandbox ? "1/theirs" : "0/theirs") << report;
  EXPECT_EQ(said(report, "theirs"), !root ? "No such file or directory" : sandbox ? "Permission denied" : "bare.git repo wt") << report;
  EXPECT_EQ(p.c.chat_text(p.agent).find("No checkpoint was recorded"), std::string::npos) << p.c.chat_text(p.agent);
  // Root's 0600 file of another user's (root's walls cannot read it) is left out of the turn's
  // checkpoints, which hold the rest, and the chat names it; without the walls root takes it.
  std::string after;
  {
    auto db = p.c.road().db();
    auto st = db.query("SELECT checkpoint_after FROM tasks ORDER BY id DESC LIMIT 1").value();
    ASSERT_TRUE(st.step().value());
    after = st.opt_text(0).value_or("");
  }
  ASSERT_FALSE(after.empty());
  const std::string held = CodingRoad::read_git(p.ws, {"ls-tree", "-r", "--name-only", after, "--", "o", "tools.txt"});
  EXPECT_EQ(held, root && sandbox ? "tools.txt" : root ? "o/p.txt\ntools.txt" : "tools.txt") << held;
  const std::string unread = "This turn's checkpoint leaves out 1 file it could not read, which taking the turn back "
                             "leaves as it is: o/p.txt (Permission denied: another user's file, which the sandbox does "
                             "not let root read).";
  EXPECT_EQ(p.c.chat_text(p.agent).find(unread) != std::string::npos, root && sandbox) << p.c.chat_text(p.agent);
  // The user's Commit, whose git reads the tree in root's walls too, takes nothing without it.
  if (root && sandbox) {
    const std::string head = CodingRoad::read_git(p.ws, {"rev-parse", "HEAD"});
    Json committed = p.c.rpc("git_commit", Json{{"agentId", p.agent}, {"message", "without theirs"}});
    EXPECT_EQ(committed.value("ok", true), false) << json::write(committed);
    EXPECT_NE(committed.value("error", "").find("unable to index file 'o/p.txt'"), std::string::npos)
        << json::write(committed);
    EXPECT_EQ(CodingRoad::read_git(p.ws, {"rev-parse", "HEAD"}), head);
  }
  const std::string untar = (wfs::canonical(p.ws) / "untar/pkg").string();
  const std::string owners = "This run could not give " + untar + "/a.txt, " + untar + "/bin/run, " +
                             (wfs::canonical(p.ws) / "mine.txt").string() +
                             " another owner (as root's `tar -x` and `cp -a` do with an archive's or a copy's owners), "
                             "since the sandbox lets a root run's files belong to root alone: they are root's, and `tar "
                             "--no-same-owner` or `cp -a --no-preserve=ownership` makes the same files without the "
                             "error.";
  EXPECT_EQ(p.c.chat_text(p.agent).find(owners) != std::string::npos, root && sandbox) << p.c.chat_text(p.agent);
  EXPECT_EQ(p.c.chat_text(p.agent).find("another owner"), p.c.chat_text(p.agent).rfind("another owner"));
  // `tar -xp` keeps an archive's set-id bits, which the walls refuse every run (the files keep the
  // mode tar made them with: root's tar makes them its own alone until their owner is given); a
  // hard-linked file in a folder its owner may not write is written in place without the walls,
  // and in them has no copy of its own to write (the shell's redirection fails). Each told.
  EXPECT_EQ(said(report, "ids"), !sandbox ? "0/4755,2755," : root ? "2/700,700," : "2/755,755,") << report;
  EXPECT_EQ(said(report, "ro"), sandbox ? "2/a," : "0/a,b,") << report;
  const std::string ws = wfs::canonical(p.ws).string();
  const std::string set_ids = "This run could not set the set-user-ID or set-group-ID bit of " + ws + "/ids/su-tool, " +
                              ws + "/ids/sg-tool (as `chmod u+s` and root's `tar -xp` of an archive with such modes "
                              "ask), since the sandbox lets no file of a run's take its owner's or group's rights when "
                              "another program runs it: they keep the mode they had, and `tar --no-same-permissions` "
                              "makes the same files without the error.";
  const std::string unplaced = "This run could not write " + ws + "/ro/f, a file with another name (a hard link, as "
                               "`ln`, `cp -al` or a package store makes), since the sandbox writes such a file only on "
                               "a copy of its own, which its folder (read-only to its owner, as 0555 makes it) cannot "
                               "take: make that folder writable with `chmod u+w` and run that step again, or switch "
                               "this agent's sandbox off.";
  for (const auto& sentence : {set_ids, unplaced})
    EXPECT_EQ(p.c.chat_text(p.agent).find(sentence) != std::string::npos, sandbox) << p.c.chat_text(p.agent);
  const std::vector<std::pair<const char*, std::string>> expected = {
      {"round", "a/x/a"},
      {"sort", "same"},
      {"wal", "2,wal,"},
      {"bisect", "c4"},
      {"after", "main"},
      {"long", "long/256"},
      {"names", "with space.txt,é.txt,日本語ファイル.md,0"},
      {"links", "A,more,/B,c,/1/src/a/a,b,py,plain"},
      {"times", "2001-02-03"},
      {"xattr", "v"},
      {"sgid", "set"},
      {"fifo", "through"},
      {"sock", "ok"},
      {"pool", "6"},
      {"pty", "tty/in"},
      {"jobs", "0/4"},
      {"nodetest", "# pass 1,# fail 0,"},
      {"sshsign", "Good \"file\""},
      {"signed", "G"},
      {"gpg", "G/1"},
      {"agent", "1"},
      {"lsan", "detected memory leaks"},
      {"strace", "1"},
  };
  for (const auto& [key, value] : expected) EXPECT_EQ(said(report, key), value) << key << "\n" << report;
}

// 4. A dev server that a new worktree's project script starts is listed by the chat's port
//    discovery with its run, and the script's stop ends it.
void check_dev_server_found_and_stopped(std::optional<uid_t> as, bool sandbox) {
  const uint16_t port = free_loopback_port();
  const Json scripts = Json::array({Json{{"id", "dev"},
                                         {"name", "Dev server"},
                                         {"command", "exec /usr/bin/python3 -m http.server " + std::to_string(port) +
                                                         " --bind 127.0.0.1"},
                                         {"runOnWorktreeCreate", true}}});
  Project p(as, sandbox, "Dee", Json{{"scripts", scripts}});
  ASSERT_TRUE(p.ready()) << p.why();
  const int64_t thread = p.c.thread(p.agent, "Feature");
  ASSERT_GT(thread, 0);

  Json listed = Json::array();
  EXPECT_TRUE(eventually(
      [&] {
        auto ports = p.c.road().rpc("list_ports", Json{{"agentId", p.agent}, {"threadId", thread}});
        if (ports) listed = *ports;
        return ports && !ports->empty();
      },
      std::chrono::seconds(60)));
  ASSERT_EQ(listed.size(), 1u) << listed;
  EXPECT_EQ(listed[0]["port"], port);
  auto runs = p.rpc("list_script_runs", Json{{"threadId", thread}});
  ASSERT_TRUE(runs && runs->size() == 1) << (runs ? json::write(*runs) : "");
  const std::string run_id = (*runs)[0]["runId"];
  EXPECT_EQ(listed[0]["runId"], run_id);

  ASSERT_TRUE(p.c.road().rpc("script_stop", Json{{"runId", run_id}}));
  EXPECT_TRUE(eventually(
      [&] {
        auto ended = p.c.road().rpc("list_script_runs", Json{{"agentId", p.agent}, {"threadId", thread}});
        return ended && ended->size() == 1 && !(*ended)[0]["endedAt"].is_null();
      },
      std::chrono::seconds(30)));
  EXPECT_EQ(p.c.road().rpc("list_ports", Json{{"agentId", p.agent}, {"threadId", thread}}), Json::array());
}

// The task a queued or running turn of the agent's became, once it ended: its status.
std::string wait_task_of(ClaudeServe& road, int64_t task) { return task > 0 ? road.wait_task_end(task) : "not queued"; }

// 5. The agent's turns the user did not type: a routine run now and a workflow's agent step each
//    write, read and run in the workspace as a chat turn does; the step's reply is the workflow's
//    output, and the app's Commit takes both files.
void check_routine_and_workflow_turns(std::optional<uid_t> as, bool sandbox) {
  Project p(as, sandbox, "Eve");
  ASSERT_TRUE(p.ready()) << p.why();
  auto scenario = [](const std::string& file, const std::string& reply) {
    const std::string command = "{ echo read=$(cat file.txt); echo branch=$(git rev-parse --abbrev-ref HEAD); "
                                "echo ran=$(printf x | wc -c); } > " + file;
    Json steps = Json::array();
    steps.push_back(Json{{"tool", "Bash"}, {"input", Json{{"command", command}}}, {"run", true}});
    steps.push_back(Json{{"text", reply}});
    steps.push_back(Json{{"done", Json{{"output_tokens", 1}}}});
    return json::write(Json{{"runs", Json::array({Json{{"steps", steps}}})}});
  };
  const std::string expected = "read=one\nbranch=main\nran=1\n";

  p.c.road().write_scenario(scenario("routine.txt", "tidied"));
  auto routine = p.rpc("create_routine", Json{{"prompt", "tidy up"}, {"everyMinutes", 600}});
  ASSERT_TRUE(routine);
  auto fired = p.c.road().rpc("run_routine_now", Json{{"id", (*routine)["id"]}});
  ASSERT_TRUE(fired) << p.c.road().rpc_error("run_routine_now", Json{{"id", (*routine)["id"]}});
  EXPECT_EQ(wait_task_of(p.c.road(), (*fired)["id"].get<int64_t>()), "done") << p.c.chat_text(p.agent);
  EXPECT_EQ(read_file(p.ws / "routine.txt"), expected);

  p.c.road().write_scenario(scenario("flow.txt", "looked at it"));
  auto flow = save_agent_step_workflow(p.c.road(), p.agent, "Check it");
  ASSERT_TRUE(flow);
  const Json got = settled_workflow_run(p.c.road(), start_workflow_run(p.c.road(), *flow));
  EXPECT_EQ(got["run"]["status"], "completed") << json::write(got) << p.c.chat_text(p.agent);
  ASSERT_EQ(got["steps"].size(), 2u) << json::write(got);
  EXPECT_EQ(got["steps"][1]["output"], "looked at it");
  EXPECT_EQ(read_file(p.ws / "flow.txt"), expected);

  Json committed = p.c.rpc("git_commit", Json{{"agentId", p.agent}, {"message", "unattended"}});
  ASSERT_EQ(committed.value("ok", false), true) << json::write(committed);
  EXPECT_EQ(CodingRoad::read_git(p.ws, {"show", "--name-only", "--format=", "HEAD"}), "flow.txt\nroutine.txt");
}

// 6. The chat's terminal in the workspace: the user's shell there writes a file, runs git and
//    reads what the agent's turn wrote, and ends with its close.
void check_terminal_in_the_workspace(std::optional<uid_t> as, bool sandbox) {
  Project p(as, sandbox, "Fin", Json{{"terminal", true}});
  ASSERT_TRUE(p.ready()) << p.why();
  p.c.turn(p.agent, "echo from-turn > turn.txt");
  ASSERT_EQ(p.c.last_status(), "done") << p.c.road().fake_log_text();
  auto opened = p.rpc("terminal_open", Json{{"cols", 80}, {"rows", 24}});
  ASSERT_TRUE(opened && opened->contains("terminalId"));
  const Json id = (*opened)["terminalId"];
  const std::string line =
      "{ echo pwd=$(pwd); echo read=$(cat turn.txt); echo typed > typed.txt; git add typed.txt; "
      "echo status=$(git status --short typed.txt); } > term.txt 2>&1\r";
  ASSERT_TRUE(p.c.road().rpc("terminal_write", Json{{"terminalId", id}, {"data", line}}));
  EXPECT_TRUE(eventually([&] { return said(read_file(p.ws / "term.txt"), "status") != "(no status)"; },
                         std::chrono::seconds(30)));
  const std::string report = read_file(p.ws / "term.txt");
  EXPECT_EQ(said(report, "pwd"), wfs::canonical(p.ws).string()) << report;
  EXPECT_EQ(said(report, "read"), "from-turn") << report;
  EXPECT_EQ(said(report, "status"), "A typed.txt") << report;
  EXPECT_EQ(p.c.road().rpc("terminal_close", Json{{"terminalId", id}}), Json::object());
}

// 7. git's own upkeep and local copies in a turn: a repack of the loose objects (git clears the
//    names of a pack's optional files first), a clone of the workspace by its path (git clears
//    each object's name, then links or copies it with its times), and a submodule added from a
//    repository on disk, staged as git stages one; then a build from scratch: `git clean -fdx`
//    takes every untracked and ignored file (the walls' own names in the workspace are none of
//    them) and ends well, and the ignored build folder is made again.
void check_git_upkeep_and_local_clones(std::optional<uid_t> as, bool sandbox) {
  Project p(as, sandbox, "Gus");
  ASSERT_TRUE(p.ready()) << p.why();
  const std::string script =
      "{ for i in 1 2 3; do echo $i > g$i.txt; git add g$i.txt; git commit -qm g$i; done; "
      "git repack -adq && echo packed=$(ls .git/objects/pack/*.pack | wc -l); "
      "git clone -q . \"$TMPDIR/copy\" && echo clone=$(git -C \"$TMPDIR/copy\" log -1 --format=%s); "
      "git init -q -b main \"$TMPDIR/lib\" && git -C \"$TMPDIR/lib\" commit -q --allow-empty -m lib && "
      "git -c protocol.file.allow=always submodule add -q \"$TMPDIR/lib\" lib && "
      "echo submodule=$(git -C lib log -1 --format=%s); "
      "echo /build/ > .gitignore; mkdir -p build/obj && echo old > build/obj/a.o && echo x > scratch.txt && "
      "echo \"clean=$(git clean -fdxq -e report.txt 2>&1 && echo ok)\"; echo \"left=$(git status --porcelain "
      "--untracked-files=all | tr '\\n' ,)\"; mkdir -p build/obj && echo new > build/obj/a.o; } > report.txt 2>&1";
  const std::string report = p.turn_report(script);
  EXPECT_EQ(said(report, "packed"), "1") << report;
  EXPECT_EQ(said(report, "clone"), "g3") << report;
  EXPECT_EQ(said(report, "submodule"), "lib") << report;
  EXPECT_EQ(said(report, "clean"), "ok") << report;
  EXPECT_EQ(said(report, "left"), "A  .gitmodules,A  lib,?? report.txt,") << report;
  EXPECT_FALSE(wfs::exists(p.ws / "scratch.txt"));
  EXPECT_EQ(read_file(p.ws / "build/obj/a.o"), "new\n");
  EXPECT_EQ(CodingRoad::read_git(p.ws, {"fsck", "--no-progress"}), "");
  EXPECT_EQ(CodingRoad::read_git(p.ws, {"status", "--porcelain", "--", ".gitmodules", "lib"}), "A  .gitmodules\nA  lib");
}

// 8. A project in the home whose turn adds a worktree beside it (`git worktree add ../shop-feature`)
//    and commits there: without the sandbox the worktree is on the disk; with it, it lies in the
//    agent's own copy of the home, and the chat says so with the command that makes it here, after
//    which the user has the same worktree with the run's commit.
void check_worktree_beside_the_workspace(std::optional<uid_t> as, bool sandbox) {
  CodingRoad c(as, sandbox);
  ASSERT_TRUE(c.ready()) << c.why();
  const wfs::path ws = c.home() / "code" / "shop";
  put_file(ws / "file.txt", "one\n");
  git_any_owner(ws, {"init", "-q", "-b", "main"});
  git_any_owner(ws, {"add", "file.txt"});
  git_any_owner(ws, {"commit", "-qm", "first"});
  c.hand_over();
  const std::string agent = c.agent("Hal", Json{{"workspace", ws.string()}});
  ASSERT_FALSE(agent.empty());
  c.turn(agent, "git worktree add -q ../shop-feature -b feature && echo f > ../shop-feature/f.txt && "
                "git -C ../shop-feature add f.txt && git -C ../shop-feature commit -qm feature");
  ASSERT_EQ(c.last_status(), "done") << c.road().fake_log_text();
  const wfs::path beside = wfs::canonical(ws).parent_path() / "shop-feature";
  const std::string make_it = "git worktree prune && git worktree add " + beside.string() + " feature";
  const std::string told = "The run added a worktree at " + beside.string() +
                           " (branch feature) outside this agent's folders, which the sandbox keeps in the agent's "
                           "own copy of the home: git lists it as prunable and its files are not on your disk (`" +
                           make_it + "` makes it here, on the run's commits).";
  EXPECT_EQ(c.chat_text(agent).find(told) != std::string::npos, sandbox) << c.chat_text(agent);
  EXPECT_EQ(wfs::exists(beside / "f.txt"), !sandbox);
  if (sandbox) {
    auto [ok, out] = c.as_user(make_it, ws);
    EXPECT_TRUE(ok) << out;
  }
  EXPECT_EQ(read_file(beside / "f.txt"), "f\n");
  EXPECT_EQ(CodingRoad::read_git(ws, {"worktree", "list", "--porcelain"}).find("prunable"), std::string::npos);
  EXPECT_EQ(CodingRoad::read_git(beside, {"log", "-1", "--format=%s"}), "feature");
}

// 9. A server a turn starts in a session of its own (`setsid … &`, as a dev server that
//    daemonises itself does) outlives the turn without the sandbox, whether the agent program
//    ends with its turn or is kept for the next; with the sandbox nothing a run starts outlives
//    its walls: it is ended at the turn's end, and the chat says so once a turn, with how to keep
//    one running. What stays in the program's own group ends with the turn either way, untold.
void check_a_server_left_running(std::optional<uid_t> as, bool sandbox) {
  Project p(as, sandbox, "Ivy");
  ASSERT_TRUE(p.ready()) << p.why();
  // It holds a lock on lock.txt while it runs, and names its process once it holds it.
  const std::string server =
      "import fcntl, os, time\n"
      "lock = open('lock.txt', 'w')\n"
      "fcntl.flock(lock, fcntl.LOCK_EX)\n"
      "open('pid.tmp', 'w').write(str(os.getpid()))\n"
      "os.rename('pid.tmp', 'pid.txt')\n"
      "time.sleep(120)\n";
  const std::string script = "rm -f pid.txt; ln -sf /usr/bin/python3 vite; sleep 120 </dev/null >/dev/null 2>&1 & "
                             "setsid ./vite -c " + shell_quoted(server) +
                             " </dev/null >/dev/null 2>&1 & until [ -s pid.txt ]; do sleep 0.05; done";
  auto lock_held = [&] { return !p.c.as_user("flock -n lock.txt true", p.ws).first; };
  auto end_server = [&] {
    // Its number is the host's only where it ran without walls.
    const auto pid = text::parse_integer<pid_t>(read_file(p.ws / "pid.txt"));
    ASSERT_TRUE(pid && *pid > 1);
    EXPECT_EQ(::kill(*pid, SIGKILL), 0);
    EXPECT_TRUE(eventually([&] { return !lock_held(); }, std::chrono::seconds(30)));
  };
  const std::string told = "The sandbox ended 1 program this run left running (vite), since nothing a sandboxed run "
                           "starts outlives its turn; to keep a server or watcher running, make it one of this "
                           "agent's project scripts or start it in a terminal, or switch this agent's sandbox off.";
  auto times_told = [&] {
    const std::string chat = p.c.chat_text(p.agent);
    std::size_t n = 0;
    for (auto at = chat.find(told); at != std::string::npos; at = chat.find(told, at + 1)) ++n;
    return n;
  };

  // The program ends with its turn.
  p.c.turn(p.agent, script);
  ASSERT_EQ(p.c.last_status(), "done") << p.c.road().fake_log_text();
  EXPECT_EQ(lock_held(), !sandbox);
  EXPECT_EQ(times_told(), sandbox ? 1u : 0u) << p.c.chat_text(p.agent);
  if (!sandbox) end_server();

  // The program is kept for the chat's next turn.
  Json steps = Json::array();
  steps.push_back(Json{{"tool", "Bash"}, {"input", Json{{"command", script}}}, {"run", true}});
  steps.push_back(Json{{"done", Json{{"output_tokens", 1}}}});
  const Json later = Json::array({Json::array({Json{{"done", Json{{"output_tokens", 1}}}}})});
  p.c.road().write_scenario(json::write(
      Json{{"runs", Json::array({Json{{"keep_alive", true}, {"steps", steps}, {"turns", later}}})}}));
  auto sent = p.rpc("send_message", Json{{"content", "again"}});
  ASSERT_TRUE(sent && sent->contains("id"));
  EXPECT_EQ(p.c.road().wait_task_end((*sent)["id"].get<int64_t>()), "done") << p.c.road().fake_log_text();
  if (sandbox) {
    EXPECT_TRUE(eventually([&] { return !lock_held(); }, std::chrono::seconds(30)));
  } else {
    EXPECT_TRUE(lock_held());
    end_server();
  }
  EXPECT_EQ(times_told(), sandbox ? 2u : 0u) << p.c.chat_text(p.agent);
  // What it left ended, the program itself was kept: the chat's next turn is its second.
  auto next = p.rpc("send_message", Json{{"content", "once more"}});
  ASSERT_TRUE(next && next->contains("id"));
  EXPECT_EQ(p.c.road().wait_task_end((*next)["id"].get<int64_t>()), "done") << p.c.road().fake_log_text();
  EXPECT_NE(p.c.road().fake_log_text().find("\"turn\":2"), std::string::npos) << p.c.road().fake_log_text();
}

// 10. A new worktree's setup script, run where the agent's shell steps run (in the walls with the
//     sandbox on), leaves the worktree's top as the user had it: the editor settings and MCP
//     servers file the user makes there before the chat's first turn are git's to see.
//     So they are where the setup step never starts: the agent's scripts at their bound.
void check_setup_leaves_the_worktrees_top(std::optional<uid_t> as, bool sandbox) {
  // The worktree is answered once its setup has ended.
  const Json scripts = Json::array({Json{{"id", "long"}, {"name", "long"}, {"command", "sleep 60"}}});
  Project p(as, sandbox, "Jo", Json{{"setupScript", "echo set > setup.txt"}, {"setupAsync", false}, {"scripts", scripts}});
  ASSERT_TRUE(p.ready()) << p.why();
  auto users_files_seen = [&](const wfs::path& tree) {
    auto [made, made_out] = p.c.as_user(
        "mkdir -p .vscode && echo '{}' > .vscode/settings.json && echo '{\"mcpServers\": {}}' > .mcp.json && "
        "git status --porcelain --untracked-files=all -- .vscode .mcp.json",
        tree);
    EXPECT_TRUE(made) << made_out;
    EXPECT_EQ(made_out, "?? .mcp.json\n?? .vscode/settings.json\n") << tree;
  };
  const int64_t thread = p.c.thread(p.agent, "Feature");
  ASSERT_GT(thread, 0);
  const wfs::path tree = p.c.worktree(thread);
  ASSERT_FALSE(tree.empty());
  EXPECT_EQ(read_file(tree / "setup.txt"), "set\n");
  users_files_seen(tree);

  std::vector<std::string> runs;
  for (int i = 0; i < 8; ++i) {  // an agent's bound
    auto run = p.rpc("script_run", Json{{"scriptId", "long"}});
    ASSERT_TRUE(run);
    runs.push_back((*run)["runId"].get<std::string>());
  }
  auto other = p.rpc("create_thread", Json{{"title", "Other"}});
  ASSERT_TRUE(other);
  const int64_t other_thread = (*other)["id"].get<int64_t>();
  EXPECT_EQ(p.c.road().rpc_error("worktree_create", Json{{"threadId", other_thread}}), "Too many scripts are running");
  const wfs::path other_tree = p.c.worktree(other_thread);
  ASSERT_FALSE(other_tree.empty());
  // Nothing there but what git checked out (the stand-ins' lines in the exclude file, which the
  // worktrees share, stay while the scripts' walls in the project hold them).
  auto [listed, left] = p.c.as_user("git status --porcelain --ignored --untracked-files=all", other_tree);
  EXPECT_TRUE(listed) << left;
  EXPECT_EQ(left, "");

  // The worktrees share one exclude file: settings files the user makes in the first worktree
  // while the scripts' walls hold their names in the project are the app's to see, then git's.
  auto [filled, filled_out] = p.c.as_user(
      "mkdir -p .zed && echo '{}' > .zed/settings.json && "
      "echo '{\"mcpServers\": {\"db\": {\"command\": \"db-mcp\"}}}' > .mcp.json",
      tree);
  EXPECT_TRUE(filled) << filled_out;
  auto status = p.rpc("git_status", Json{{"threadId", thread}});
  ASSERT_TRUE(status);
  std::vector<std::string> shown;
  for (const auto& f : (*status)["files"])
    if (f.value("path", "").starts_with('.')) shown.push_back(f.value("path", ""));
  std::sort(shown.begin(), shown.end());
  EXPECT_EQ(shown, (std::vector<std::string>{".mcp.json", ".vscode/settings.json", ".zed/settings.json"}))
      << json::write(*status);
  auto [seen, seen_out] = p.c.as_user("git status --porcelain --untracked-files=all -- .zed .mcp.json", tree);
  EXPECT_TRUE(seen) << seen_out;
  EXPECT_EQ(seen_out, "?? .mcp.json\n?? .zed/settings.json\n");

  for (const auto& run : runs) EXPECT_TRUE(p.c.road().rpc("script_stop", Json{{"runId", run}}));

  // So are those the user makes in the other worktree while a turn in the project holds the
  // stand-ins of the same names there (its gate beside the fake's files, where the run sees it).
  const wfs::path gate = p.c.road().fake_folder() / "turn-may-end";
  const Json held_turn = Json::array({Json{{"wait_file", gate.string()}}, Json{{"done", Json{{"output_tokens", 1}}}}});
  p.c.road().write_scenario(json::write(Json{{"runs", Json::array({Json{{"steps", held_turn}}})}}));
  auto sent = p.rpc("send_message", Json{{"content", "hold on"}});
  ASSERT_TRUE(sent && sent->contains("id"));
  if (sandbox) EXPECT_TRUE(eventually([&] { return wfs::exists(p.ws / ".mcp.json"); }, std::chrono::seconds(30)));
  auto [other_filled, other_filled_out] = p.c.as_user(
      "mkdir -p .zed && echo '{}' > .zed/settings.json && "
      "echo '{\"mcpServers\": {\"db\": {\"command\": \"db-mcp\"}}}' > .mcp.json",
      other_tree);
  EXPECT_TRUE(other_filled) << other_filled_out;
  // The project's own stand-in is no change of its, though its line went for the worktree's file.
  auto project_status = p.rpc("git_status", Json::object());
  ASSERT_TRUE(project_status);
  EXPECT_EQ((*project_status)["files"], Json::array()) << json::write(*project_status);
  auto [other_seen, other_seen_out] = p.c.as_user("git status --porcelain --untracked-files=all", other_tree);
  EXPECT_TRUE(other_seen) << other_seen_out;
  EXPECT_EQ(other_seen_out, "?? .mcp.json\n?? .zed/settings.json\n");
  std::ofstream(gate) << "go";
  EXPECT_EQ(p.c.road().wait_task_end((*sent)["id"].get<int64_t>()), "done") << p.c.road().fake_log_text();
  EXPECT_FALSE(wfs::exists(p.ws / ".mcp.json"));

  // Once they have ended the exclude file is as the user had it.
  auto [common, common_out] = p.c.as_user("git rev-parse --path-format=absolute --git-common-dir", tree);
  ASSERT_TRUE(common) << common_out;
  const wfs::path exclude = wfs::path(common_out.substr(0, common_out.find('\n'))) / "info" / "exclude";
  EXPECT_TRUE(eventually([&] { return read_file(exclude).find("/.mcp.json") == std::string::npos; },
                         std::chrono::seconds(30)))
      << read_file(exclude);
}

// After row 2, in its workspace: a run's push to the user's repository on a disk outside the
// agent's folders lands without the sandbox; with it git refuses in its own words, and the chat
// says why and what the user can do, after which the app's Push lands it. The same turn's
// everyday edges: a submodule the project records from that disk, checked out by `git submodule
// update --init` (with the sandbox the repository's configuration is held: told, with the
// settings to make); a folder deeper than PATH_MAX made, written, read and removed; a sparse file
// of 2 GiB; a lock the user's shell holds on a workspace file. Then the press's hooks in the
// walls each leave a program: the Commit its message hook refuses says what ended of both hooks
// with the refusal, as the Push's answer says it of its pre-push hook.
void push_beside_and_hooks_that_leave_programs(Project& p, bool sandbox) {
  BesideTheBuild disk;
  // Only a user who may write beside the build has one (the engine served as uid 65534 from root
  // has it too).
  if (disk.path.empty()) GTEST_SKIP() << "no folder beside the build for this user";
  // The row's reads behind the engine's back left git's index this process's.
  p.c.give(disk.path);
  p.c.give(p.ws);
  const wfs::path shared = disk.path / "shared.git", lib = disk.path / "lib";
  // The user's shell holds a lock on build.lock while the turn runs.
  auto [laid, laid_out] = p.c.as_user(
      "git init -q --bare " + shell_quoted(shared.string()) + " && git remote add origin " + shell_quoted(shared.string()) +
          // The project records lib as a submodule of its own, not yet checked out here (a fresh clone's).
          " && git init -q -b main " + shell_quoted(lib.string()) + " && echo one > " + shell_quoted((lib / "file.txt").string()) +
          " && git -C " + shell_quoted(lib.string()) + " add file.txt && git -C " + shell_quoted(lib.string()) +
          " commit -qm lib && git config -f .gitmodules submodule.lib.path lib && git config -f .gitmodules "
          "submodule.lib.url " + shell_quoted(lib.string()) + " && mkdir lib && git update-index --add --cacheinfo "
          "160000,$(git -C " + shell_quoted(lib.string()) + " rev-parse HEAD),lib && git add .gitmodules && "
          "git commit -qm lib && "
          "{ flock -n build.lock -c 'printf %s $$ > .git/holder; exec sleep 120' </dev/null >/dev/null 2>&1 & } && "
          "until [ -s .git/holder ]; do sleep 0.01; done",
      p.ws);
  ASSERT_TRUE(laid) << laid_out;
  // Thirty folders of 200 letters each, made and entered by their names (a path no call could name
  // whole), and a file written and read at the bottom.
  const std::string deep =
      "import os\n"
      "os.mkdir('deep'); os.chdir('deep')\n"
      "for i in range(30):\n"
      "    os.mkdir('d' * 200); os.chdir('d' * 200)\n"
      "open('f', 'w').write('deep')\n"
      "print('long=' + open('f').read())\n";
  const std::string script =
      "{ printf '/big.bin\\n/build.lock\\n' >> .gitignore && git add .gitignore && git commit -qm run && "
      "git push -q origin main; echo push=$?; "
      "git -c protocol.file.allow=always submodule update --init -q && echo sub=$(cat lib/file.txt); "
      "/usr/bin/python3 -c " + shell_quoted(deep) + "; echo found=$(find deep -name f | wc -c); "
      "rm -rf deep && echo gone=$([ -e deep ] || echo yes); "
      "truncate -s 2G big.bin && printf x | dd of=big.bin bs=1 seek=2147483647 conv=notrunc status=none && "
      "echo sparse=$(stat -c %s big.bin),$(tail -c 1 big.bin),$([ $(du -k big.bin | cut -f1) -lt 1024 ] && echo thin); "
      "rm -f big.bin; flock -n build.lock true; echo lock=$?; } > report.txt 2>&1";
  const std::string report = p.turn_report(script);
  const auto holder = text::parse_integer<pid_t>(read_file(p.ws / ".git/holder"));
  ASSERT_TRUE(holder && *holder > 1);
  EXPECT_EQ(::kill(*holder, SIGKILL), 0);
  EXPECT_EQ(said(report, "push"), sandbox ? "1" : "0") << report;
  const std::string run_commit = CodingRoad::read_git(p.ws, {"rev-parse", "HEAD"});
  EXPECT_EQ(CodingRoad::read_git(shared, {"rev-parse", "-q", "--verify", "main"}), sandbox ? "" : run_commit);
  const std::string told = "This run could not push to " + wfs::canonical(shared).string() +
                           ": the repository lies outside this agent's folders, where the sandbox lets its runs only "
                           "read (git said \"unable to create temporary object directory\"); push with the app's Push "
                           "or from your terminal, or add " + wfs::canonical(shared).string() +
                           " to the agent's folders to let its runs push there.";
  EXPECT_EQ(p.c.chat_text(p.agent).find(told) != std::string::npos, sandbox) << p.c.chat_text(p.agent);
  EXPECT_EQ(said(report, "sub"), sandbox ? "(no sub)" : "one") << report;
  const std::string url_told = "This run tried to set submodule.lib.url to " + lib.string() + " in " +
                               (wfs::canonical(p.ws) / ".git/config").string();
  EXPECT_EQ(p.c.chat_text(p.agent).find(url_told) != std::string::npos, sandbox) << p.c.chat_text(p.agent);
  EXPECT_EQ(said(report, "long"), "deep") << report;
  EXPECT_EQ(said(report, "found"), std::to_string(4 + 30 * 201 + 3)) << report;
  EXPECT_EQ(said(report, "gone"), "yes") << report;
  EXPECT_EQ(said(report, "sparse"), "2147483648,x,thin") << report;
  EXPECT_EQ(said(report, "lock"), "1") << report;

  // The user's hooks: each leaves a sleep running once it runs as itself; the message hook
  // refuses.
  const std::string leaves = "sleep 5 </dev/null >/dev/null 2>&1 &\n"
                             "until read -r n </proc/$!/comm && [ \"$n\" = sleep ]; do :; done\n";
  put_file(p.ws / ".git/hooks/pre-commit", "#!/bin/sh\n" + leaves);
  put_file(p.ws / ".git/hooks/commit-msg",
           "#!/bin/sh\n" + leaves + "grep -q ticket \"$1\" || { echo 'name a ticket' >&2; exit 1; }\n");
  put_file(p.ws / ".git/hooks/pre-push", "#!/bin/sh\n" + leaves);
  put_file(p.ws / "more.txt", "more\n");
  for (const char* hook : {"pre-commit", "commit-msg", "pre-push"}) wfs::permissions(p.ws / ".git/hooks" / hook, wfs::perms(0755));
  p.c.give(p.ws);
  auto ended = [&](const char* hook) {
    return std::string("The sandbox ended 1 program the ") + hook +
           " hook left running (sleep), since nothing a hook in the sandbox starts outlives it; a hook's server or "
           "watcher keeps running only with this agent's sandbox off.";
  };
  Json refused = p.c.rpc("git_commit", Json{{"agentId", p.agent}, {"message", "more"}});
  EXPECT_EQ(refused.value("ok", true), false) << json::write(refused);
  const std::string why = refused.value("error", "");
  EXPECT_TRUE(why.starts_with("name a ticket")) << why;
  EXPECT_EQ(why.find("\n" + ended("pre-commit") + " " + ended("commit-msg")) != std::string::npos, sandbox) << why;
  EXPECT_EQ(why.find("The sandbox ended") != std::string::npos, sandbox) << why;

  // A lock the user's git holds on the configuration fails the upstream after the push landed:
  // what the hook left is told with that failure too.
  put_file(p.ws / ".git/config.lock", "");
  Json unset = p.c.rpc("git_push", Json{{"agentId", p.agent}, {"setUpstream", true}});
  wfs::remove(p.ws / ".git/config.lock");
  EXPECT_EQ(unset.value("ok", true), false) << json::write(unset);
  const std::string unset_why = unset.value("error", "");
  EXPECT_NE(unset_why.find("could not lock config file"), std::string::npos) << unset_why;
  EXPECT_EQ(unset_why.find("\n" + ended("pre-push")) != std::string::npos, sandbox) << unset_why;
  Json pushed = p.c.rpc("git_push", Json{{"agentId", p.agent}, {"setUpstream", true}});
  ASSERT_EQ(pushed.value("ok", false), true) << json::write(pushed);
  EXPECT_EQ(pushed["result"].value("notice", ""), sandbox ? ended("pre-push") : "") << json::write(pushed);
  EXPECT_EQ(CodingRoad::read_git(shared, {"rev-parse", "main"}), run_commit);
}

// Every row, with the agent's sandbox on or off.
template <bool Sandbox>
struct WorkRows {
  static inline const SandboxCase rows[] = {
      {"TheChatListsFindsReadsAndQuickOpensATurnsFiles",
       [](std::optional<uid_t> as) { check_chat_sees_a_turns_files(as, Sandbox); }},
      {"AStashARebaseAndAWorktreeInATurnThenTheAppsCommit",
       [](std::optional<uid_t> as) { check_everyday_git_in_a_turn(as, Sandbox); }},
      {"MakeWithATmpdirIntermediateAVenvAndNpmCiBuildOffline",
       [](std::optional<uid_t> as) { check_builds_in_a_turn(as, Sandbox); }},
      {"ADevServerANewWorktreeStartsIsFoundAndStopped",
       [](std::optional<uid_t> as) { check_dev_server_found_and_stopped(as, Sandbox); }},
      {"ARoutinesAndAWorkflowStepsTurnsWorkInTheWorkspace",
       [](std::optional<uid_t> as) { check_routine_and_workflow_turns(as, Sandbox); }},
      {"TheChatsTerminalWorksInTheWorkspace",
       [](std::optional<uid_t> as) { check_terminal_in_the_workspace(as, Sandbox); }},
      {"GitsUpkeepAClonesByPathAndASubmoduleFromDisk",
       [](std::optional<uid_t> as) { check_git_upkeep_and_local_clones(as, Sandbox); }},
      {"AWorktreeAddedBesideAProjectInTheHomeIsToldAndMadeHere",
       [](std::optional<uid_t> as) { check_worktree_beside_the_workspace(as, Sandbox); }},
      {"AServerARunLeavesRunningOutlivesItsTurnOrIsToldEnded",
       [](std::optional<uid_t> as) { check_a_server_left_running(as, Sandbox); }},
      {"ASetupScriptLeavesTheWorktreesTopAsTheUserHadIt",
       [](std::optional<uid_t> as) { check_setup_leaves_the_worktrees_top(as, Sandbox); }},
  };
};

PELLAKIN_SANDBOX_ON_OFF_CASES(SandboxEverydayWork, WorkRows);

}  // namespace
}  // namespace pellakin::e2e::everyday_work

