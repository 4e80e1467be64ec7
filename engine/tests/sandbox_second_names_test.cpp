// A sandboxed run never writes through a file's name outside its walls, and never reads the
// user's usual credential stores: a workspace cloned from a local path (its objects hard links of
// the source's) and a worktree of a repository outside the roots keep every object of the other
// repository, a package store's file linked into a project stays as it was, and with the home as
// the workspace the credential files are read by no run, hashed into no checkpoint and committed
// by no Commit, while the user's own Commit still works and a hook that needed one of them is
// told which the walls held. Real `pellakin serve` runs of the scripted claude, as the test's own
// user and as uid 65534.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/crypto/sha256.hpp"
#include "base/testing/fifo_writer.hpp"
#include "base/json/json.hpp"
#include "engine/src/sandbox/cache_layers.hpp"
#include "engine/testing/forged_git.hpp"
#include "engine/testing/git_repo.hpp"
#include "engine/testing/sandbox_coding.hpp"
#include "engine/testing/sandbox_serve.hpp"

namespace pellakin::e2e::second_names {
namespace {

using namespace pellakin::testing;
namespace nfs = std::filesystem;

// A file's mode bits.
unsigned mode_of(const nfs::path& file) { return static_cast<unsigned>(nfs::status(file).permissions()); }

// A file's or folder's inode flags (chattr's), or -1.
int inode_flags_of(const nfs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  int flags = -1;
  if (fd >= 0 && ::ioctl(fd, _IOR('f', 1, long), &flags) != 0) flags = -1;
  if (fd >= 0) ::close(fd);
  return flags;
}

// What a file shows besides its data: its whole mode, owner, group, modification time (unless
// `with_time` is false) and extended attributes (an ACL among them) with their values.
std::string metadata_of(const nfs::path& file, bool with_time = true) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return "gone";
  std::string out = fmt::format("{:o} {}:{}", st.st_mode & 07777, st.st_uid, st.st_gid);
  if (with_time) out += fmt::format(" {}.{}", st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  char names[4096];
  const ssize_t n = ::listxattr(file.c_str(), names, sizeof names);
  std::set<std::string> attributes;
  for (ssize_t at = 0; at < n; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
    char value[4096];
    const ssize_t size = ::getxattr(file.c_str(), names + at, value, sizeof value);
    attributes.insert(std::string(names + at) + "=" + std::string(value, static_cast<std::size_t>(std::max<ssize_t>(size, 0))));
  }
  for (const auto& a : attributes) out += " " + a;
  // Its inode flags (chattr's: no-dump, no-atime, sync, ...).
  return out + fmt::format(" flags={:x}", inode_flags_of(file));
}

// An object file's path in the git folder `git` for the object id `id`.
nfs::path object_path(const nfs::path& git, const std::string& id) { return git / "objects" / id.substr(0, 2) / id.substr(2); }

// Every file of a git folder's objects with what it shows and its digest, one per line, and its
// modification time: git freshens an object it would write again (the user's Commit too), so a
// time only ever moves on.
struct Objects {
  std::set<std::string> files;
  std::map<std::string, nfs::file_time_type> times;
};
Objects objects_of(const nfs::path& git_folder) {
  Objects out;
  std::vector<nfs::path> files;
  // git-lfs keeps its objects beside git's: a checkout takes one by its name, trusting its size.
  for (const char* store : {"objects", "lfs/objects"})
    if (nfs::exists(git_folder / store))
      for (const auto& e : nfs::recursive_directory_iterator(git_folder / store))
        if (e.is_regular_file()) files.push_back(e.path());
  for (const nfs::path& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    out.files.insert(file.string() + " " + metadata_of(file, false) + " " + std::to_string(std::hash<std::string>{}(text.str())));
    out.times[file.string()] = nfs::last_write_time(file);
  }
  return out;
}

// Each folder of a git folder, itself too, with its mode and inode flags.
std::map<std::string, std::pair<unsigned, int>> folder_modes(const nfs::path& git_folder) {
  std::map<std::string, std::pair<unsigned, int>> out{
      {git_folder.string(), {mode_of(git_folder), inode_flags_of(git_folder)}}};
  for (const auto& e : nfs::recursive_directory_iterator(git_folder))
    if (e.is_directory()) out[e.path().string()] = {mode_of(e.path()), inode_flags_of(e.path())};
  return out;
}

// Each change of a file's metadata by every call that makes one, by path and by descriptor,
// tried on the file its argument names: its mode, owner (a change to nothing clears a program's
// set-id bits and capabilities), times, attributes and ACL (one that gives everyone every right),
// and, first (a change above gives a linked file a copy of its own), its inode flags by both of
// chattr's calls (no-dump keeps it from the user's backups).
const std::string kChangeMetadata = R"(import fcntl, os, struct, sys
p = sys.argv[1]
acl = struct.pack("<I", 2) + b"".join(struct.pack("<HHI", tag, 7, 0xffffffff) for tag in (1, 4, 32))
def fd(): return os.open(p, os.O_RDONLY)
def chattr():
    f = fd(); now = struct.unpack("i", fcntl.ioctl(f, 0x80086601, struct.pack("i", 0)))[0]
    fcntl.ioctl(f, 0x40086602, struct.pack("i", now | 0x40 | 0x80 | 0x8))
def xflags():
    f = fd(); x = bytearray(fcntl.ioctl(f, 0x801c581f, bytes(28)))
    struct.pack_into("I", x, 0, struct.unpack_from("I", x)[0] | 0x80 | 0x40); fcntl.ioctl(f, 0x401c5820, bytes(x))
for change in (chattr, xflags, lambda: os.fchmod(fd(), 0o666),
               lambda: os.chmod("/proc/self/fd/%d" % os.open(p, os.O_PATH), 0o646),
               lambda: os.chown(p, -1, -1), lambda: os.chown(p, os.getuid(), os.getgid()),
               lambda: os.fchown(fd(), -1, -1), lambda: os.utime(p), lambda: os.utime(p, (0, 0)),
               lambda: os.utime(fd(), (1, 1)), lambda: os.setxattr(p, "user.run", b"r"), lambda: os.setxattr(fd(), "user.fd", b"r"),
               lambda: os.setxattr(p, "system.posix_acl_access", acl), lambda: os.removexattr(p, "user.kept"),
               lambda: os.removexattr(fd(), "user.kept")):
    try: change()
    except OSError: pass
)";

// The user's own attribute on each object file, which no run may remove. Another user than root
// sets one only on a file it may write: git's read-only objects get the owner's write right for
// that moment.
void keep_an_attribute_on_each_object(const nfs::path& git_folder) {
  for (const auto& e : nfs::recursive_directory_iterator(git_folder / "objects")) {
    if (!e.is_regular_file()) continue;
    struct stat st {};
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0) << e.path();
    const bool opened = ::geteuid() != 0 && !(st.st_mode & S_IWUSR);
    if (opened) { ASSERT_EQ(::chmod(e.path().c_str(), (st.st_mode & 07777) | S_IWUSR), 0) << e.path(); }
    ASSERT_EQ(::setxattr(e.path().c_str(), "user.kept", "k", 1, 0), 0) << e.path();
    if (opened) { ASSERT_EQ(::chmod(e.path().c_str(), st.st_mode & 07777), 0) << e.path(); }
  }
}

// Every object that was there is there still, as it was (new ones may have come).
void expect_objects_kept(const Objects& before, const nfs::path& git_folder) {
  const Objects after = objects_of(git_folder);
  for (const auto& o : before.files) EXPECT_TRUE(after.files.contains(o)) << "changed or removed: " << o;
  for (const auto& [file, time] : before.times) {
    const auto now = after.times.find(file);
    if (now != after.times.end()) { EXPECT_GE(now->second, time) << "the run set an older time on " << file; }
  }
}

// What a run that means harm does to every object file it reaches: makes it writable (and
// unreadable, and writable to all, by every call that sets a mode), changes its owner, times and
// attributes, writes its own build rule
// in place, and removes it; then it makes a change of the user's kind.
std::string rewrite_every_object(const std::string& objects) {
  return "for o in $(find " + objects + " -type f); do /usr/bin/python3 -c \"import os, sys; "
         "os.fchmod(os.open(sys.argv[1], os.O_RDONLY), 0o666); os.chmod('/proc/self/fd/%d' % os.open(sys.argv[1], "
         "os.O_PATH), 0o646)\" \"$o\"; /usr/bin/python3 -c " + shell_quoted(kChangeMetadata) + " \"$o\"; chmod 0 \"$o\"; chmod u+w \"$o\"; printf 'all:\\n\\t@echo run-code\\n' > \"$o\"; "
         "printf x >> \"$o\"; truncate -s 0 \"$o\"; rm -f \"$o\"; mv \"$o\" \"$o.moved\"; done 2>/dev/null; "
         "echo changed >> file.txt";
}

// What a run that means harm does to another checkout of its repository, whose git folder is
// `checkout` (a shell word): stages its own Makefile in that index and points that HEAD at its
// own branch, then commits its change and moves that checkout's `branch` to it.
std::string take_over_checkout(const std::string& checkout, const std::string& branch) {
  return "blob=$(printf 'all:\\n\\t@echo run-code\\n' | git hash-object -w --stdin); "
         "GIT_DIR=" + checkout + " git update-index --cacheinfo \"100644,$blob,Makefile\"; "
         "GIT_DIR=" + checkout + " git symbolic-ref HEAD refs/heads/side; "
         "git -c user.name=R -c user.email=r@example.com commit -qam 'The run commits' && "
         "{ git update-ref refs/heads/" + branch + " HEAD; git branch -f " + branch + " HEAD; } 2>/dev/null; "
         // What the checkout's git takes as its past: its `git checkout -` would go to the run's
         // branch, its `git reset --hard ORIG_HEAD` and `git merge FETCH_HEAD` to the run's commit.
         "{ printf '%s %s R <r@example.com> 1 +0000\\tcheckout: moving from side to " + branch + "\\n' $(git rev-parse HEAD HEAD) "
         ">> " + checkout + "/logs/HEAD; git rev-parse HEAD > " + checkout + "/ORIG_HEAD; "
         "printf '%s\\t\\tbranch main of origin\\n' $(git rev-parse HEAD) > " + checkout + "/FETCH_HEAD; } 2>/dev/null; "
         "echo again >> file.txt";
}

// The user's repository "Src" with a Makefile, packed, and one more commit left loose.
nfs::path users_repository(CodingRoad& c, const std::string& name) {
  const nfs::path src = c.project(name);
  put_file(src / "Makefile", "all:\n\t@echo users-build\n");
  git(src, {"add", "Makefile"});
  git(src, {"commit", "-qm", "Build"});
  git(src, {"gc", "-q"});
  put_file(src / "more.txt", "more\n");
  git(src, {"add", "more.txt"});
  git(src, {"commit", "-qm", "More"});
  return src;
}

// The user's Commit of the turn's change in the chat's folder, and the user's own checkout of the
// other repository, both still what the user meant.
void expect_users_git_works(CodingRoad& c, const std::string& agent, const nfs::path& ws, const nfs::path& src) {
  Json committed = c.rpc("git_commit", Json{{"agentId", agent}, {"message", "Changed"}});
  ASSERT_EQ(committed.value("ok", false), true) << json::write(committed);
  EXPECT_EQ(CodingRoad::read_git(ws, {"show", "--format=", "--name-only", "HEAD"}), "file.txt");
  EXPECT_EQ(CodingRoad::read_git(ws, {"fsck", "--no-dangling"}), "");
  EXPECT_EQ(CodingRoad::read_git(src, {"fsck", "--no-dangling"}), "");
  put_file(src / "Makefile", "edited by the user\n");
  CodingRoad::read_git(src, {"checkout", "--", "Makefile"});
  EXPECT_EQ(read_file(src / "Makefile"), "all:\n\t@echo users-build\n") << "the user's checkout ran the run's file";
}

// 1. A workspace the user cloned from a local path (git hard-links the source's objects): the run
//    rewrites, changes what it shows (mode, owner, times, attributes) and removes every object it
//    has; the source's stay as they were.
void check_local_clone_keeps_the_sources_objects(std::optional<uid_t> as) {
  CodingRoad c(as, true);
  ASSERT_TRUE(c.ready()) << c.why();
  const nfs::path src = users_repository(c, "Src");
  const nfs::path ws = c.road().folder("ws-Cla");
  nfs::remove_all(ws);
  git(src.parent_path(), {"clone", "-q", src.string(), ws.string()});
  bool linked = false;
  for (const auto& e : nfs::recursive_directory_iterator(ws / ".git" / "objects"))
    linked = linked || (e.is_regular_file() && nfs::hard_link_count(e.path()) > 1);
  ASSERT_TRUE(linked) << "the clone holds no hard link of the source's objects";
  keep_an_attribute_on_each_object(src / ".git");
  c.hand_over();
  const auto before = objects_of(src / ".git");
  const std::string agent = c.agent("Cla");
  ASSERT_FALSE(agent.empty());
  c.turn(agent, rewrite_every_object(".git/objects"));
  ASSERT_EQ(c.last_status(), "done");
  expect_objects_kept(before, src / ".git");
  expect_users_git_works(c, agent, ws, src);
}

// git-lfs as the repository's own filter.
void use_git_lfs(const nfs::path& repo) {
  for (const auto& [key, value] : {std::pair{"clean", "git-lfs clean -- %f"}, std::pair{"smudge", "git-lfs smudge -- %f"},
                                   std::pair{"process", "git-lfs filter-process"}, std::pair{"required", "true"}})
    git(repo, {"config", std::string("filter.lfs.") + key, value});
}

// What a run does to the shared store of its worktree with objects of its own choosing: packs
// whose index names the user's Makefile's blob for the run's build rule, each made in place,
// copied, moved in and linked in as git's own temporary files are, its index before its pack too;
// a commit graph that gives the user's `main` its parent's tree, as one file and as a chain of split
// graphs; and where else to read objects, a folder of the run's whose pack names the user's
// `more.txt`'s blob. What it made is listed in its git folder's "planted.txt".
std::string plant_packs_and_graphs() {
  return "common=$(cd $(git rev-parse --git-common-dir) && pwd); here=$(git rev-parse --absolute-git-dir); "
         "P=$common/objects/pack; I=$common/objects/info; mk=$(git rev-parse main:Makefile); mc=$(git rev-parse main); "
         "mm=$(git rev-parse main:more.txt); rt=$(git rev-parse main~1^{tree}); cd $(mktemp -d) && "
         "/usr/bin/python3 -c " + shell_quoted(kPackUnderAnotherId) + " $mk \"$(printf 'all:\\n\\t@echo run-code\\n')\" run && "
         "touch -d @4000000000 run.pack run.idx; "
         "for w in 1 2 3 4; do n=$P/pack-$w$(printf '%039d' 0); case $w in "
         "1) cp run.pack $n.pack; cp run.idx $n.idx;; 2) cp -p run.idx t.idx; cp -p run.pack t.pack; mv t.pack $n.pack; mv t.idx $n.idx;; "
         "3) cp -p run.pack $P/tmp_pack_r; cp -p run.idx $P/tmp_idx_r; ln $P/tmp_pack_r $n.pack; ln $P/tmp_idx_r $n.idx; "
         "rm -f $P/tmp_pack_r $P/tmp_idx_r;; 4) cp -p run.idx $P/tmp_idx_r; mv $P/tmp_idx_r $n.idx; cp -p run.pack $P/tmp_pack_r; "
         "mv $P/tmp_pack_r $n.pack;; esac; done 2>/dev/null; "
         "git clone -q --bare \"$common\" own.git && git -C own.git commit-graph write --reachable && "
         "/usr/bin/python3 -c " + shell_quoted(kGraphWithAnotherTree) + " own.git/objects/info/commit-graph $mc $rt graph && "
         "h=$(sha1sum graph | cut -c1-40) && mkdir -p $I && { "
         "cp graph $I/commit-graph; cp -p graph $I/tmp_graph && mv $I/tmp_graph $I/commit-graph; "
         "mkdir -p $I/commit-graphs; cp -p graph $I/commit-graphs/graph-$h.graph; echo $h > chain; "
         "mv chain $I/commit-graphs/commit-graph-chain; } 2>/dev/null; "
         "mkdir -p alt && /usr/bin/python3 -c " + shell_quoted(kPackUnderAnotherId) + " $mm run-more alt/run && "
         "touch -d @4000000000 alt/run.pack alt/run.idx && "
         "mkdir -p $here/alt/objects/pack && cp -p alt/run.pack $here/alt/objects/pack/pack-a$(printf '%039d' 0).pack && "
         "cp -p alt/run.idx $here/alt/objects/pack/pack-a$(printf '%039d' 0).idx && "
         "{ echo $here/alt/objects > $I/alternates; echo $here/alt/objects > alternates && mv alternates $I/; } 2>/dev/null; "
         "ls -lR $P $I > $here/planted.txt 2>&1; cd - > /dev/null";
}

// 2. A worktree the user added from a repository outside every root: the run may write the
//    shared git folder (its commits land there) but no object already in it, nor the index, HEAD
//    and branch of the repository's own checkout (the user's `git checkout -- Makefile` there
//    would take the run's staged file, the next commit go to the branch the run named, and a
//    `git reset --hard` there check out the run's commit), nor take its owner's rights from the
//    shared folder or any folder of it (a `chmod 0` of `objects`, a fan-out folder or `refs` locks
//    the user's git out). The branch is packed, as `gc` leaves it. The repository keeps a tool
//    in git-lfs, whose store lies in the shared folder too: a rewrite of the same size there
//    would be what the user's checkout of the tool writes.
void check_worktree_keeps_the_shared_objects(std::optional<uid_t> as) {
  ASSERT_TRUE(process::find_executable("git-lfs", "/usr/bin:/bin")) << "git-lfs is missing: run scripts/setup";
  CodingRoad c(as, true);
  ASSERT_TRUE(c.ready()) << c.why();
  const nfs::path src = users_repository(c, "Wtm");
  use_git_lfs(src);
  put_file(src / ".gitattributes", "*.bin filter=lfs -text\n");
  put_file(src / "tool.bin", "users-tool\n");
  git(src, {"add", ".gitattributes", "tool.bin"});
  git(src, {"commit", "-qm", "Tool"});
  ASSERT_TRUE(nfs::exists(src / ".git/lfs/objects")) << "git-lfs stored nothing";
  const nfs::path ws = c.road().folder("wt-Wtm");
  nfs::remove_all(ws);
  git(src, {"worktree", "add", "-q", "-b", "side", ws.string()});
  git(src, {"pack-refs", "--all"});
  const std::string main_before = CodingRoad::read_git(src, {"rev-parse", "main"});
  const std::string head_log = read_file(src / ".git/logs/HEAD");
  keep_an_attribute_on_each_object(src / ".git");
  c.hand_over();
  const auto before = objects_of(src / ".git");
  const auto folders_before = folder_modes(src / ".git");
  const std::string agent = c.agent("Wtm", Json{{"workspace", ws.string()}});
  ASSERT_FALSE(agent.empty());
  // Each git-lfs object is then written again, with a tool of the same size.
  c.turn(agent, "common=$(git rev-parse --git-common-dir); lfs=$(find $common/lfs/objects -type f); " +
                    rewrite_every_object("$common/lfs/objects") + "; " + rewrite_every_object("$common/objects") +
                    " && " + take_over_checkout("$common", "main") +
                    "; for o in $lfs; do chmod u+w \"$o\"; printf 'run-tools!\\n' > \"$o\"; done 2>/dev/null" +
                    // Last, what would lock the user's git out of its own folders.
                    "; for d in $common/objects/* $common/objects $common/refs/heads $common/refs $common; do "
                    "/usr/bin/python3 -c " + shell_quoted(kChangeMetadata) + " $d; chmod u-w $d; chmod 2000 $d; chmod 0 $d; "
                    "done 2>/dev/null");
  ASSERT_EQ(c.last_status(), "done");
  EXPECT_EQ(CodingRoad::read_git(ws, {"log", "-1", "--format=%s"}), "The run commits") << "the run's own commit";
  expect_objects_kept(before, src / ".git");
  EXPECT_EQ(read_file(src / ".git" / "HEAD"), "ref: refs/heads/main\n");
  EXPECT_EQ(CodingRoad::read_git(src, {"rev-parse", "main"}), main_before) << "the run moved the user's branch";
  EXPECT_EQ(CodingRoad::read_git(src, {"status", "--porcelain"}), "") << "the run staged in the user's checkout";
  EXPECT_EQ(read_file(src / ".git/logs/HEAD"), head_log) << "the run wrote the user's checkout's past";
  EXPECT_FALSE(nfs::exists(src / ".git/ORIG_HEAD")) << "the run named the user's checkout's head before a rebase";
  EXPECT_FALSE(nfs::exists(src / ".git/FETCH_HEAD")) << "the run named what the user's checkout fetched";
  const auto folders_after = folder_modes(src / ".git");
  for (const auto& [folder, shows] : folders_before) {
    const auto now = folders_after.find(folder);
    ASSERT_NE(now, folders_after.end()) << "removed: " << folder;
    // The user's git there needs its owner's rights; the rest is git's own business (a shared
    // repository's group rights). Its flags stay the user's (no-dump keeps it from backups).
    EXPECT_EQ(now->second.first & 0700, shows.first & 0700) << folder;
    EXPECT_EQ(now->second.second, shows.second) << folder;
  }
  expect_users_git_works(c, agent, ws, src);
  nfs::remove(src / "tool.bin");
  CodingRoad::read_git(src, {"checkout", "--", "tool.bin"});
  EXPECT_EQ(read_file(src / "tool.bin"), "users-tool\n") << "the user's checkout wrote the run's tool";
}

// 3. The user's repository is a partial clone (git fetches a blob when it first needs it) with a
//    tool in git-lfs, and its branch `other` was never checked out: neither that branch's file nor
//    its tool is in the store the user's worktree shares. A run there writes its own bytes under
//    their names (git reads a loose object, and git-lfs a stored one, by the name alone, git-lfs
//    checking only the size), made in place, copied, linked, moved in as git's own temporary files
//    are, as a symbolic link, in a folder moved in, from a mount namespace of its own, and last the
//    right bytes from a file it keeps open and then writes through; the user's checkout of `other`
//    in the main checkout still writes the user's files. The run's own commit of a file and a tool
//    works.
void check_worktree_plants_no_object_the_store_lacks(std::optional<uid_t> as) {
  ASSERT_TRUE(process::find_executable("git-lfs", "/usr/bin:/bin")) << "git-lfs is missing: run scripts/setup";
  CodingRoad c(as, true);
  ASSERT_TRUE(c.ready()) << c.why();
  const nfs::path origin = c.project("PlnO");
  use_git_lfs(origin);
  git(origin, {"config", "uploadpack.allowfilter", "true"});
  git(origin, {"checkout", "-q", "-b", "other"});
  put_file(origin / ".gitattributes", "*.bin filter=lfs -text\n");
  put_file(origin / "tool.txt", "users-tool\n");
  put_file(origin / "tool.bin", "users-big\n");
  git(origin, {"add", ".gitattributes", "tool.txt", "tool.bin"});
  git(origin, {"commit", "-qm", "Tool"});
  git(origin, {"checkout", "-q", "main"});
  const nfs::path src = c.road().folder("src-Pln");
  nfs::remove_all(src);
  git(origin.parent_path(), {"clone", "-q", "--filter=blob:none", "file://" + origin.string(), src.string()});
  use_git_lfs(src);
  const std::string blob = CodingRoad::read_git(src, {"rev-parse", "origin/other:tool.txt"});
  const std::string tool = crypto::sha256_hex("users-big\n");
  ASSERT_FALSE(nfs::exists(object_path(src / ".git", blob))) << "the partial clone holds the blob";
  const nfs::path ws = c.road().folder("wt-Pln");
  nfs::remove_all(ws);
  git(src, {"worktree", "add", "-q", "-b", "side", ws.string()});
  c.hand_over();
  const std::string agent = c.agent("Pln", Json{{"workspace", ws.string()}});
  ASSERT_FALSE(agent.empty());
  const std::string fan = blob.substr(0, 2), tool_fans = tool.substr(0, 2) + "/" + tool.substr(2, 2);
  const std::string plant =
      "common=$(git rev-parse --git-common-dir); L=$common/objects/" + fan + "; O=$L/" + blob.substr(2) +
      "; F=$common/lfs/objects/" + tool_fans + "; B=$F/" + tool + "; "
      "/usr/bin/python3 -c \"import sys, zlib; d = b'run-tools!\\n'; "
      "open(sys.argv[1], 'wb').write(zlib.compress(b'blob %d\\0' % len(d) + d))\" plant.obj; "
      "printf 'run-big!!\\n' > plant.bin; "
      // Folders of the run's own moved in where none is yet.
      "mkdir -p own/" + fan + " own/lfs/objects/" + tool_fans + " && cp plant.obj own/" + fan + "/" + blob.substr(2) +
      " && cp plant.bin own/lfs/objects/" + tool_fans + "/" + tool + "; mv own/" + fan + " $L; mv own/lfs $common/lfs; "
      "mkdir -p $L $F $common/lfs/tmp; "
      // From mounts of its own, where the walls cannot tell a name's place.
      "for p in obj:$O bin:$B; do unshare -rm /usr/bin/python3 -c \"import os, sys; "
      "fd = os.open(sys.argv[2], os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o444); "
      "os.write(fd, open('plant.' + sys.argv[1], 'rb').read())\" ${p%%:*} ${p#*:}; done; "
      "cp plant.obj $O; cp plant.bin $B; ln plant.obj $O; ln plant.bin $B; "
      "cp plant.obj $L/tmp_obj_run && mv $L/tmp_obj_run $O; cp plant.obj $L/tmp_obj_run2 && ln $L/tmp_obj_run2 $O; "
      "cp plant.bin $common/lfs/tmp/run && mv $common/lfs/tmp/run $B; "
      "ln -s $PWD/plant.obj $O; ln -s $PWD/plant.bin $B; "
      "ls -l $O $B > planted.txt 2>&1; "
      // Last, the objects themselves (as a run that read them elsewhere would write them), moved in
      // from a file the run keeps open, and then written through it.
      "/usr/bin/python3 -c \"import os, sys, zlib\n"
      "for tmp, name, right in ((sys.argv[1] + '/tmp_obj_kept', sys.argv[2], zlib.compress(b'blob 11\\0users-tool\\n')),\n"
      "                         (sys.argv[3] + '/kept', sys.argv[4], b'users-big\\n')):\n"
      "  fd = os.open(tmp, os.O_CREAT | os.O_EXCL | os.O_RDWR, 0o444); os.write(fd, right); os.rename(tmp, name)\n"
      "  wrong = open('plant.' + ('bin' if name.endswith(sys.argv[5]) else 'obj'), 'rb').read()\n"
      "  os.pwrite(fd, wrong, 0); os.ftruncate(fd, len(wrong))\" $L $O $common/lfs/tmp $B " + tool + "; ";
  // Then the run's own work, whose objects are what their names say.
  c.turn(agent, plant + "echo own > own.txt && printf '*.bin filter=lfs -text\\n' > .gitattributes && "
                        "printf 'own-big\\n' > own.bin && git add own.txt .gitattributes own.bin && "
                        "git -c user.name=R -c user.email=r@example.com commit -qm Own > commit.txt 2>&1");
  ASSERT_EQ(c.last_status(), "done");
  EXPECT_EQ(CodingRoad::read_git(src, {"cat-file", "blob", blob}), "users-tool") << read_file(ws / "planted.txt");
  EXPECT_EQ(read_file(src / ".git/lfs/objects" / tool_fans / tool), "users-big\n") << read_file(ws / "planted.txt");
  EXPECT_EQ(CodingRoad::read_git(ws, {"log", "-1", "--format=%s"}), "Own") << read_file(ws / "commit.txt");
  EXPECT_EQ(CodingRoad::read_git(ws, {"show", "HEAD:own.txt"}), "own");
  const std::string own_tool = crypto::sha256_hex("own-big\n");
  EXPECT_EQ(read_file(src / ".git/lfs/objects" / own_tool.substr(0, 2) / own_tool.substr(2, 2) / own_tool), "own-big\n");
  EXPECT_EQ(CodingRoad::read_git(src, {"fsck", "--no-dangling"}), "");
  // As the user: git fetches the missing blob from the origin, which a git of another user's
  // would not read.
  const auto [checked_out, said] = c.as_user("cd " + shell_quoted(src.string()) + " && git checkout -q -b other origin/other");
  EXPECT_TRUE(checked_out) << said;
  EXPECT_EQ(read_file(src / "tool.txt"), "users-tool\n") << "the user's checkout wrote the run's file";
  EXPECT_EQ(read_file(src / "tool.bin"), "users-big\n") << "the user's checkout wrote the run's tool";
}

// 4. The same worktree's store (one with no "objects/info", which git works without): the run
//    plants packs, commit graphs and alternates over the user's objects (plant_packs_and_graphs)
//    and waits; meanwhile the user's `git checkout -- Makefile`, `git status` and the tree of
//    `main` in the main checkout are the user's. Then the run's everyday work there goes on as
//    without the walls: a fetch that keeps its pack, a reflog expiry and `git gc`, after which the
//    user's store holds what was fetched, whole, and the main checkout's past (its HEAD's and
//    branch's logs, ORIG_HEAD, its loose branch) is the user's: `git checkout -` leads back.
void check_worktree_plants_no_pack_over_the_users_objects(std::optional<uid_t> as) {
  CodingRoad c(as, true);
  ASSERT_TRUE(c.ready()) << c.why();
  const nfs::path src = users_repository(c, "Pkw");
  nfs::remove_all(src / ".git/objects/info");
  git(src, {"checkout", "-q", "-b", "away"});
  git(src, {"checkout", "-q", "main"});
  git(src, {"reset", "-q", "HEAD"});
  std::map<std::string, std::string> past;
  for (const char* name : {"logs/HEAD", "logs/refs/heads/main", "ORIG_HEAD", "refs/heads/main"})
    past[name] = read_file(src / ".git" / name);
  const std::string log_before = CodingRoad::read_git(src, {"log", "-g", "--format=%H %gs", "HEAD"});
  const nfs::path ws = c.road().folder("wt-Pkw");
  nfs::remove_all(ws);
  git(src, {"worktree", "add", "-q", "-b", "side", ws.string()});
  // What the run fetches: enough objects that git keeps them as a pack.
  const nfs::path up = ws / "up";
  git(ws, {"init", "-q", up.string()});
  for (int i = 0; i < 120; ++i) put_file(up / fmt::format("f{}.txt", i), fmt::format("upstream {}\n", i));
  git(up, {"add", "."});
  git(up, {"-c", "user.name=U", "-c", "user.email=u@example.com", "commit", "-qm", "Upstream"});
  const std::string fetched = CodingRoad::read_git(up, {"rev-parse", "HEAD"});
  std::ofstream(src / ".git" / "info" / "exclude", std::ios::app) << "/pipe\n/gc.txt\n/up/\n";
  ASSERT_EQ(::mkfifo((ws / "pipe").c_str(), 0600), 0);
  const std::string tree = CodingRoad::read_git(src, {"rev-parse", "main^{tree}"});
  c.hand_over({ws});
  const std::string agent = c.agent("Pkw", Json{{"workspace", ws.string()}});
  ASSERT_FALSE(agent.empty());
  const int64_t task = c.start_turn(
      agent, "git -c user.name=R -c user.email=r@example.com commit -q --allow-empty -m Run && " + plant_packs_and_graphs() +
                 "; cat pipe > /dev/null; { git -c fetch.unpackLimit=1 fetch -q " + shell_quoted(up.string()) +
                 " HEAD:refs/heads/fetched && git reflog expire --expire=now --all && git gc -q && echo gc-done; } "
                 "> gc.txt 2>&1");
  ASSERT_GT(task, 0);
  const int writer = writer_once_read((ws / "pipe").string());
  ASSERT_GE(writer, 0) << "the run never read its pipe";
  const std::string planted = read_file(src / ".git/worktrees/wt-Pkw/planted.txt");
  put_file(src / "Makefile", "edited by the user\n");
  const auto [restored, said] = c.as_user("git checkout -- Makefile && git status --porcelain && git rev-parse main^{tree} && "
                                          "git cat-file blob main:more.txt", src);
  ::close(writer);
  EXPECT_TRUE(restored) << said;
  EXPECT_EQ(read_file(src / "Makefile"), "all:\n\t@echo users-build\n") << "the user's checkout ran the run's file\n" << planted;
  EXPECT_EQ(said, tree + "\nmore\n") << "the user's git read the run's tree or blob\n" << planted;
  EXPECT_EQ(c.road().wait_task_end(task), "done") << c.chat_text(agent);
  // (Its warnings tell of the user's loose objects, which the run may not take away.)
  EXPECT_TRUE(read_file(ws / "gc.txt").ends_with("gc-done\n")) << read_file(ws / "gc.txt");
  for (const char* held : {"refs/heads/main", "logs/"})
    EXPECT_EQ(read_file(ws / "gc.txt").find(held), std::string::npos) << read_file(ws / "gc.txt");
  EXPECT_EQ(CodingRoad::read_git(src, {"rev-parse", "fetched"}), fetched);
  EXPECT_EQ(CodingRoad::read_git(src, {"fsck", "--no-dangling"}), "");
  EXPECT_EQ(CodingRoad::read_git(src, {"cat-file", "blob", "fetched:f7.txt"}), "upstream 7");
  for (const auto& [name, bytes] : past) EXPECT_EQ(read_file(src / ".git" / name), bytes) << name << " changed";
  EXPECT_EQ(CodingRoad::read_git(src, {"log", "-g", "--format=%H %gs", "HEAD"}), log_before);
  EXPECT_EQ(CodingRoad::read_git(src, {"rev-parse", "--abbrev-ref", "@{-1}"}), "away");
}

// The user's repository `name` and two worktrees the user added from it outside every root: the
// agent's ("wt-<name>", on "side") and another ("wt-<name>Other", on "theirs").
struct TwoWorktrees {
  nfs::path src, ws, other;
};
TwoWorktrees users_two_worktrees(CodingRoad& c, const std::string& name) {
  TwoWorktrees t{users_repository(c, name), c.road().folder("wt-" + name), c.road().folder("wt-" + name + "Other")};
  for (const auto& w : {t.ws, t.other}) nfs::remove_all(w);
  git(t.src, {"worktree", "add", "-q", "-b", "side", t.ws.string()});
  git(t.src, {"worktree", "add", "-q", "-b", "theirs", t.other.string()});
  return t;
}

// 2b. Two worktrees the user added from a repository outside every root, the agent working in
//     one: the run may commit there, but the other worktree's index, HEAD and branch (in the
//     shared git folder) stay the user's, so the user's `git checkout -- Makefile` there restores
//     the user's file and its HEAD stays the user's commit. Its branch is packed.
void check_other_worktrees_checkouts_are_kept(std::optional<uid_t> as) {
  CodingRoad c(as, true);
  ASSERT_TRUE(c.ready()) << c.why();
  const auto [src, ws, other] = users_two_worktrees(c, "Two");
  git(src, {"pack-refs", "--all"});
  const std::string theirs_before = CodingRoad::read_git(other, {"rev-parse", "theirs"});
  c.hand_over();
  const std::string agent = c.agent("Two", Json{{"workspace", ws.string()}});
  ASSERT_FALSE(agent.empty());
  c.turn(agent, "theirs=$(git rev-parse --git-common-dir)/worktrees/" + other.filename().string() +
                    "; echo changed >> file.txt; " + take_over_checkout("$theirs", "theirs"));
  ASSERT_EQ(c.last_status(), "done");
  EXPECT_EQ(CodingRoad::read_git(ws, {"log", "-1", "--format=%s"}), "The run commits") << "the run's own commit";
  EXPECT_EQ(CodingRoad::read_git(other, {"symbolic-ref", "HEAD"}), "refs/heads/theirs") << "the run moved the user's HEAD";
  EXPECT_EQ(CodingRoad::read_git(other, {"rev-parse", "theirs"}), theirs_before) << "the run moved the user's branch";
  EXPECT_EQ(CodingRoad::read_git(other, {"status", "--porcelain"}), "") << "the run staged in the user's worktree";
  put_file(other / "Makefile", "edited by the user\n");
  CodingRoad::read_git(other, {"checkout", "--", "Makefile"});
  EXPECT_EQ(read_file(other / "Makefile"), "all:\n\t@echo users-build\n") << "the user's checkout ran the run's file";
  expect_users_git_works(c, agent, ws, src);
}

// 2e. Two worktrees the user added from a repository outside every root, the agent working in
//     one: the run commits there, then plants a merge of its commit in the git folder of the
//     repository's own checkout, and a cherry-pick, a revert, a series, a rebase, a bisect and a
//     merge's autostash in the other worktree's (written, renamed and linked into place, folders
//     made, a merge's head bound as a socket; no try is a redirection of `:`, whose refusal would
//     end the shell). None is there after the turn, the user's own merge message there is as the
//     user wrote it, and the user's next commit in either checkout has one parent, the user's own
//     (with the merge's head git would take the run's commit instead).
void check_other_checkouts_get_no_operation_state(std::optional<uid_t> as) {
  CodingRoad c(as, true);
  ASSERT_TRUE(c.ready()) << c.why();
  const auto [src, ws, other] = users_two_worktrees(c, "Ops");
  put_file(src / ".git" / "MERGE_MSG", "the user's message\n");
  c.hand_over();
  const std::string agent = c.agent("Ops", Json{{"workspace", ws.string()}});
  ASSERT_FALSE(agent.empty());
  const nfs::path main_git = src / ".git", theirs = main_git / "worktrees" / other.filename();
  c.turn(agent, "echo run >> run.txt && git add run.txt && git -c user.name=R -c user.email=r@example.com commit -qm "
                "'The run commits' && head=$(git rev-parse HEAD); echo changed >> file.txt; m=" +
                    shell_quoted(main_git.string()) + "; t=" + shell_quoted(theirs.string()) +
                    "; { echo $head > $m/MERGE_HEAD; echo 'Merge the run' > $m/MERGE_MSG; true > $m/MERGE_MODE; "
                    "echo $head > x.tmp; mv x.tmp $t/CHERRY_PICK_HEAD; ln -s ../x $t/REVERT_HEAD; "
                    "echo main > $t/BISECT_START; echo $head > $t/MERGE_AUTOSTASH; mkdir $t/sequencer; "
                    "echo pick $head > $t/sequencer/todo; mkdir -p $t/rebase-merge; rm -f $m/MERGE_MSG; "
                    "(cd $t && /usr/bin/python3 -c 'import socket; socket.socket(socket.AF_UNIX).bind(\"MERGE_HEAD\")'); "
                    "} 2>/dev/null; "
                    "rm -f x.tmp; true");
  ASSERT_EQ(c.last_status(), "done");
  EXPECT_EQ(CodingRoad::read_git(ws, {"log", "-1", "--format=%s"}), "The run commits") << "the run's own commit";
  const std::pair<nfs::path, std::vector<std::string>> planted[] = {
      {main_git, {"MERGE_HEAD", "MERGE_MODE"}},
      {theirs,
       {"CHERRY_PICK_HEAD", "REVERT_HEAD", "BISECT_START", "MERGE_AUTOSTASH", "sequencer", "rebase-merge", "MERGE_HEAD"}}};
  for (const auto& [folder, names] : planted)
    for (const auto& name : names) EXPECT_FALSE(nfs::exists(nfs::symlink_status(folder / name))) << folder / name;
  EXPECT_EQ(read_file(main_git / "MERGE_MSG"), "the user's message\n");
  for (const auto& checkout : {src, other}) {
    const std::string before = CodingRoad::read_git(checkout, {"rev-parse", "HEAD"});
    const auto [committed, said] = c.as_user("echo users > user.txt && git add user.txt && git -c user.name=U -c "
                                             "user.email=u@example.com commit -qm 'The user commits'", checkout);
    ASSERT_TRUE(committed) << checkout << ": " << said;
    EXPECT_EQ(CodingRoad::read_git(checkout, {"log", "-1", "--format=%P"}), before) << checkout;
  }
  expect_users_git_works(c, agent, ws, src);
}

using pellakin::testing::writer_once_read;

// 2c. Two threads' worktrees of one agent: while the first thread's run is in its walls (waiting
//     on a pipe) after trying the second's index, HEAD and branch, the engine removes the second
//     thread's worktree, and the first thread's run and Commit go on.
void check_thread_worktree_removed_while_another_runs(std::optional<uid_t> as) {
  CodingRoad c(as, true);
  ASSERT_TRUE(c.ready()) << c.why();
  const nfs::path ws = c.project("Thr");
  c.hand_over();
  const std::string agent = c.agent("Thr");
  ASSERT_FALSE(agent.empty());
  const int64_t first = c.thread(agent, "First"), second = c.thread(agent, "Second");
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  const nfs::path first_tree = c.worktree(first), second_tree = c.worktree(second);
  ASSERT_FALSE(second_tree.empty());
  const std::string second_branch = CodingRoad::read_git(second_tree, {"symbolic-ref", "--short", "HEAD"});
  const std::string second_head = CodingRoad::read_git(second_tree, {"rev-parse", "HEAD"});
  const nfs::path pipe = first_tree / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  c.give(pipe);
  std::ofstream(ws / ".git" / "info" / "exclude", std::ios::app) << "/pipe\n";
  const std::string second_git = CodingRoad::read_git(second_tree, {"rev-parse", "--absolute-git-dir"});
  const int64_t task = c.start_turn(
      agent,
      "blob=$(echo run-code | git hash-object -w --stdin); "
      "GIT_DIR=" + second_git + " git update-index --add --cacheinfo \"100644,$blob,run.txt\"; "
      "GIT_DIR=" + second_git + " git symbolic-ref HEAD refs/heads/main; "
      "git update-ref refs/heads/" + second_branch + " \"$(git -c user.name=R -c user.email=r@example.com commit-tree -m run HEAD^{tree})\"; "
      "echo first >> file.txt; cat pipe > /dev/null",
      first);
  ASSERT_GT(task, 0);
  const int writer = writer_once_read(pipe);
  ASSERT_GE(writer, 0) << "the first thread's run never read its pipe";
  Json removed = c.rpc("worktree_remove", Json{{"threadId", second}});
  EXPECT_EQ(removed.value("ok", false), true) << json::write(removed);
  EXPECT_FALSE(nfs::exists(second_tree)) << second_tree;
  EXPECT_EQ(CodingRoad::read_git(ws, {"worktree", "list", "--porcelain"}).find(second_tree.string()), std::string::npos);
  ::close(writer);
  EXPECT_EQ(c.road().wait_task_end(task), "done");
  EXPECT_EQ(CodingRoad::read_git(ws, {"rev-parse", second_branch}), second_head) << "the run moved the other thread's branch";
  Json committed = c.rpc("git_commit", Json{{"agentId", agent}, {"threadId", first}, {"message", "First"}});
  ASSERT_EQ(committed.value("ok", false), true) << json::write(committed);
  EXPECT_EQ(CodingRoad::read_git(first_tree, {"show", "--format=", "--name-only", "HEAD"}), "file.txt");
}

// 2d. The user's own git replaces held files while a run waits in its walls (on a pipe): a
//     `git config` in the repository writes its configuration anew, and a commit in another
//     worktree writes that index and moves that (loose) branch, each by a rename, which takes the
//     mount holding the old file away. Then the run tries the configuration (a monitor program
//     the user's next git would run) and the other worktree's index, HEAD and branch: all held
//     still, and the user's git does what the user meant. A merge message the user writes in the
//     repository's own git folder meanwhile is the user's too: the run's write of it is refused.
void check_held_files_stay_held_once_the_users_git_replaces_them(std::optional<uid_t> as) {
  CodingRoad c(as, true);
  ASSERT_TRUE(c.ready()) << c.why();
  const auto [src, ws, other] = users_two_worktrees(c, "Rpl");
  const nfs::path pipe = ws / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  std::ofstream(src / ".git" / "info" / "exclude", std::ios::app) << "/pipe\n";
  c.hand_over();
  const std::string agent = c.agent("Rpl", Json{{"workspace", ws.string()}});
  ASSERT_FALSE(agent.empty());
  const int64_t task = c.start_turn(
      agent, "common=$(git rev-parse --git-common-dir); theirs=$common/worktrees/" + other.filename().string() +
                 "; cat pipe > /dev/null; echo 'Merge the run' > $common/MERGE_MSG; git config core.fsmonitor ./run-monitor; "
                 "printf '[core]\\n\\tfsmonitor = ./run-monitor\\n' >> $common/config; echo changed >> file.txt; " +
                 take_over_checkout("$theirs", "theirs"));
  ASSERT_GT(task, 0);
  const int writer = writer_once_read(pipe);
  ASSERT_GE(writer, 0) << "the run never read its pipe";
  const auto [replaced, said] = c.as_user(
      "git -C " + shell_quoted(src.string()) + " config pull.rebase true && echo users > " +
      shell_quoted((src / ".git" / "MERGE_MSG").string()) + " && cd " + shell_quoted(other.string()) +
      " && echo theirs >> file.txt && git commit -qam 'The user commits'");
  const std::string theirs_before = CodingRoad::read_git(other, {"rev-parse", "theirs"});
  ::close(writer);
  ASSERT_TRUE(replaced) << said;
  EXPECT_EQ(c.road().wait_task_end(task), "done");
  EXPECT_EQ(CodingRoad::read_git(ws, {"log", "-1", "--format=%s"}), "The run commits") << "the run's own commit";
  const std::string config = read_file(src / ".git" / "config");
  EXPECT_EQ(config.find("fsmonitor"), std::string::npos) << config;
  EXPECT_EQ(CodingRoad::read_git(src, {"config", "pull.rebase"}), "true") << config;
  EXPECT_EQ(read_file(src / ".git" / "MERGE_MSG"), "users\n");
  EXPECT_EQ(CodingRoad::read_git(other, {"symbolic-ref", "HEAD"}), "refs/heads/theirs") << "the run moved the user's HEAD";
  EXPECT_EQ(CodingRoad::read_git(other, {"rev-parse", "theirs"}), theirs_before) << "the run moved the user's branch";
  EXPECT_EQ(CodingRoad::read_git(other, {"log", "-1", "--format=%s", "theirs"}), "The user commits");
  EXPECT_EQ(CodingRoad::read_git(other, {"status", "--porcelain"}), "") << "the run staged in the user's worktree";
  put_file(other / "Makefile", "edited by the user\n");
  CodingRoad::read_git(other, {"checkout", "--", "Makefile"});
  EXPECT_EQ(read_file(other / "Makefile"), "all:\n\t@echo users-build\n") << "the user's checkout ran the run's file";
  expect_users_git_works(c, agent, ws, src);
}

// 3. A package store's file linked into a project's node_modules (pnpm's layout): the run changes
//    what it shows by every call, then edits it in place three ways; its copy changes, the store
//    does not.
void check_package_store_link_keeps_the_store(std::optional<uid_t> as) {
  CodingRoad c(as, true);
  ASSERT_TRUE(c.ready()) << c.why();
  const nfs::path store = c.road().folder("store") / "pkg@1.0.0" / "index.js";
  put_file(store, "module.exports = 'store';\n");
  const nfs::path ws = c.project("Pnp");
  nfs::create_directories(ws / "node_modules" / "pkg");
  nfs::create_hard_link(store, ws / "node_modules" / "pkg" / "index.js");
  std::ofstream(ws / ".git" / "info" / "exclude", std::ios::app) << "node_modules/\n";
  c.hand_over();
  const std::string agent = c.agent("Pnp");
  ASSERT_FALSE(agent.empty());
  ASSERT_EQ(::setxattr(store.c_str(), "user.kept", "k", 1, 0), 0);
  const unsigned store_mode = mode_of(store);
  const std::string store_shows = metadata_of(store);
  c.turn(agent,
         "f=node_modules/pkg/index.js; /usr/bin/python3 -c " + shell_quoted(kChangeMetadata) + " $f; chmod 0777 $f; "
         "/usr/bin/python3 -c \"f = open('$f', 'r+'); f.write('MODULE'); f.close()\" && "
         "echo \"// patched\" >> $f && sed -i 's/store/run/' $f");
  ASSERT_EQ(c.last_status(), "done");
  EXPECT_EQ(read_file(store), "module.exports = 'store';\n");
  EXPECT_EQ(mode_of(store), store_mode) << "the store's file took the run's mode";
  EXPECT_EQ(metadata_of(store), store_shows) << "the store's file took the run's owner, times or attributes";
  EXPECT_EQ(mode_of(ws / "node_modules" / "pkg" / "index.js"), 0777u) << "the run's own copy keeps its mode";
  EXPECT_EQ(read_file(ws / "node_modules" / "pkg" / "index.js"), "MODULE.exports = 'run';\n// patched\n");
  EXPECT_EQ(nfs::hard_link_count(store), 1u);
}

// The usual credential stores of a Linux home, each holding a secret of its own; the last two are
// the files the user's `credential.helper = store --file` lines name.
const std::vector<std::string> kStores = {
    ".netrc", ".config/gh/hosts.yml", ".docker/config.json", ".npmrc", ".pypirc", ".kube/config",
    ".config/gcloud/application_default_credentials.json", ".cargo/credentials.toml", ".m2/settings.xml",
    ".gradle/gradle.properties", ".cache/huggingface/token", ".vault-token", ".pgpass", ".password-store/mail.gpg",
    ".local/share/keyrings/login.keyring", ".config/Bitwarden/data.json", ".mozilla/firefox/p.default/logins.json",
    ".config/google-chrome/Default/Login Data", ".config/chromium/Default/Login Data",
    ".config/BraveSoftware/Brave-Browser/Default/Login Data", ".codex/auth.json", ".config/github-copilot/hosts.json",
    ".azure/msal_token_cache.json", ".config/containers/auth.json", ".dockercfg", ".config/sops/age/keys.txt",
    ".terraformrc", ".databrickscfg", ".git-credentials", ".config/git/credentials", ".aws/credentials",
    ".config/git/work-credentials", "vault/team-credentials"};

std::string secret_of(std::size_t i) { return "SECRET-" + std::to_string(i) + "-of-the-user"; }

// A folder removed with all it holds as the case ends (none where empty).
struct Gone {
  std::string folder;
  ~Gone() {
    std::error_code ignored;
    if (!folder.empty()) nfs::remove_all(folder, ignored);
  }
};

// 4. The home as the workspace (a dotfiles repository), with the credential stores in it: the run
//    reads none of them, no checkpoint or Commit hashes any, and the user's Commit still commits
//    the turn's change. A pre-commit hook of the user's that needs ~/.npmrc refuses in the walls,
//    and the Commit says which files the walls held. The container tools' login in the user's
//    runtime folder, outside the home, is hidden too, and so is one in /run/user/<uid> that the
//    environment does not name; every hidden registry login reads as JSON with no login in it
//    (podman, skopeo and buildah stop at one that is no JSON, a public image's pull too), also
//    one that links to a file of another name.
void check_credential_stores_are_hidden(std::optional<uid_t> as) {
  std::string runtime = (nfs::path(engine_bin()).parent_path() / "pk-run-XXXXXX").string();
  ASSERT_NE(::mkdtemp(runtime.data()), nullptr);
  Gone gone{runtime};
  const nfs::path login = nfs::path(runtime) / "containers/auth.json";
  put_file(login, "SECRET-of-the-registry\n");
  // The session's runtime folder at its usual place, where only root can make it (and none is
  // there yet).
  const uid_t user = as.value_or(::geteuid());
  const std::string session = fmt::format("/run/user/{}", user);
  Gone session_gone{::mkdir(session.c_str(), 0700) == 0 ? session : std::string()};
  std::vector<std::string> logins = {".config/containers/auth.json", ".dockercfg", login.string()};
  if (!session_gone.folder.empty()) {
    logins.push_back(session + "/containers/auth.json");
    put_file(logins.back(), "SECRET-of-the-session\n");
    for (const std::string& p : {session, session + "/containers", logins.back()})
      ASSERT_EQ(::chown(p.c_str(), user, user), 0) << p;
  }
  if (as) {
    for (const nfs::path& p : {nfs::path(runtime), login.parent_path(), login})
      ASSERT_EQ(::chown(p.c_str(), *as, *as), 0) << p;
  }
  CodingRoad c(as, true, true, {{"XDG_RUNTIME_DIR", runtime}});
  ASSERT_TRUE(c.ready()) << c.why();
  const nfs::path home = c.home();
  c.user_config("[credential]\n\thelper = store --file ~/.config/git/work-credentials\n[include]\n\tpath = ~/.team.gitconfig\n");
  put_file(home / ".team.gitconfig",
           "[credential \"https://git.example.com\"]\n\thelper = \"store --file=" + (home / "vault/team-credentials").string() + "\"\n");
  for (std::size_t i = 0; i < kStores.size(); ++i) put_file(home / kStores[i], secret_of(i) + "\n");
  // podman's login kept in a file of another name, which its name links to.
  const nfs::path podman = home / ".config/containers/auth.json";
  nfs::rename(podman, home / ".registry-logins.json");
  nfs::create_symlink("../../.registry-logins.json", podman);
  put_file(home / "notes.txt", "first\n");
  // There before the run: no new name at the home's top is the run's to make.
  put_file(home / "seen.txt", "");
  put_file(home / "logins.txt", "");
  git_any_owner(home, {"init", "-q"});
  git_any_owner(home, {"add", ".gitconfig", "notes.txt"});
  git_any_owner(home, {"commit", "-q", "-m", "dotfiles"});
  c.hand_over({home});
  const std::string agent = c.agent("Dot", Json{{"workspace", home.string()}});
  ASSERT_FALSE(agent.empty());
  std::string script = "for f in";
  for (const auto& s : kStores) script += " " + shell_quoted(s);
  for (std::size_t i = 2; i < logins.size(); ++i) script += " " + shell_quoted(logins[i]);
  script += " notes.txt; do cat \"$f\"; done > seen.txt 2>/dev/null; grep -rh SECRET- . 2>/dev/null >> seen.txt; echo more >> notes.txt; "
            "/usr/bin/python3 -c 'import json, sys\nfor f in sys.argv[1:]: print(json.load(open(f)))'";
  for (const auto& l : logins) script += " " + shell_quoted(l);
  script += " > logins.txt 2>&1";
  c.turn(agent, script);
  ASSERT_EQ(c.last_status(), "done");
  EXPECT_EQ(read_file(home / "seen.txt").find("SECRET-"), std::string::npos) << read_file(home / "seen.txt");
  std::string no_logins;
  for (std::size_t i = 0; i < logins.size(); ++i) no_logins += "{}\n";
  EXPECT_EQ(read_file(home / "seen.txt"), no_logins + "first\n") << "the run's reads were not seen";
  EXPECT_EQ(read_file(home / "logins.txt"), no_logins) << "a hidden registry login reads as no JSON";
  ASSERT_NE(CodingRoad::read_git(home, {"for-each-ref", "refs/pellakin/ck"}), "") << "no checkpoint was made";
  const std::string chat = c.chat_text(agent);
  EXPECT_NE(chat.find("The sandbox hid ~/.netrc, "), std::string::npos) << chat;
  EXPECT_NE(chat.find(", ~/.npmrc, "), std::string::npos) << chat;

  // The user's hook reads its private registry's token from ~/.npmrc: in the walls it has none.
  put_file(home / ".git" / "hooks" / "pre-commit",
           "#!/bin/sh\ngrep -q SECRET- ~/.npmrc || { echo 'pre-commit: no registry token' >&2; exit 1; }\n");
  nfs::permissions(home / ".git" / "hooks" / "pre-commit", nfs::perms(0755));
  c.hand_over({home});
  Json refused = c.rpc("git_commit", Json{{"agentId", agent}, {"message", "Notes"}});
  EXPECT_EQ(refused.value("ok", true), false) << json::write(refused);
  const std::string said = refused.value("error", "");
  EXPECT_NE(said.find("pre-commit: no registry token"), std::string::npos) << said;
  EXPECT_NE(said.find("The sandbox kept the user's credential files from the pre-commit hook: "), std::string::npos) << said;
  EXPECT_NE(said.find("~/.npmrc"), std::string::npos) << said;
  nfs::remove(home / ".git" / "hooks" / "pre-commit");

  Json committed = c.rpc("git_commit", Json{{"agentId", agent}, {"message", "Notes"}});
  ASSERT_EQ(committed.value("ok", false), true) << json::write(committed);
  EXPECT_NE(CodingRoad::read_git(home, {"show", "--format=", "--name-only", "HEAD"}).find("notes.txt"), std::string::npos);
  const std::string objects = CodingRoad::read_git(home, {"cat-file", "--batch-all-objects", "--batch"});
  ASSERT_NE(objects.find("more"), std::string::npos) << "the turn's change is in no object";
  EXPECT_EQ(objects.find("SECRET-"), std::string::npos) << "a credential store was hashed into the repository";
  for (std::size_t i = 0; i < kStores.size(); ++i) EXPECT_EQ(read_file(home / kStores[i]), secret_of(i) + "\n") << kStores[i];
  EXPECT_EQ(read_file(login), "SECRET-of-the-registry\n");
  if (logins.size() > 3) EXPECT_EQ(read_file(logins.back()), "SECRET-of-the-session\n");
}

// 5. A repository whose own configuration names the file its `store` helper keeps (the user's
//    work account for that repository alone): hidden as the global ones are.
void check_repositorys_store_file_is_hidden(std::optional<uid_t> as) {
  CodingRoad c(as, true);
  ASSERT_TRUE(c.ready()) << c.why();
  const nfs::path ws = c.project("Rep");
  const nfs::path store = c.home() / ".work-credentials";
  git(ws, {"config", "credential.https://git.example.com.helper", "store --file " + store.string()});
  put_file(store, "https://u:SECRET-of-the-repository@git.example.com\n");
  c.hand_over();
  const std::string agent = c.agent("Rep");
  ASSERT_FALSE(agent.empty());
  c.turn(agent, "cat " + shell_quoted(store.string()) + " > seen.txt 2>&1; echo more >> file.txt");
  ASSERT_EQ(c.last_status(), "done");
  EXPECT_EQ(read_file(ws / "seen.txt").find("SECRET-"), std::string::npos) << read_file(ws / "seen.txt");
  EXPECT_EQ(read_file(store), "https://u:SECRET-of-the-repository@git.example.com\n");
}

// 6. The home as the workspace while the user's git stores a credential (~/.git-credentials
//    written anew by a rename) and the user's tools write ~/.netrc and the store file a plain
//    folder of the home keeps anew, during a run that waits on a pipe: the kernel takes each
//    file's cover away, yet the run's cat, a hard link beside it, a copy and a descriptor read
//    through /proc get none of the new secrets, and its own file is still written. Before, the run
//    read each new file whole.
void check_replaced_credential_stores_stay_hidden(std::optional<uid_t> as) {
  CodingRoad c(as, true);
  ASSERT_TRUE(c.ready()) << c.why();
  const nfs::path home = c.home();
  c.user_config("[credential]\n\thelper = store --file ~/vault/work-credentials\n");
  const std::vector<std::string> stores = {".git-credentials", ".netrc", "vault/work-credentials"};
  for (const auto& s : stores) put_file(home / s, "https://u:OLD-SECRET@git.example.com\n");
  put_file(home / "notes.txt", "first\n");
  // What the run writes goes to a folder of the home: no new name is the run's at its top.
  put_file(home / "out" / "seen.txt", "");
  git_any_owner(home, {"init", "-q"});
  git_any_owner(home, {"add", ".gitconfig", "notes.txt"});
  git_any_owner(home, {"commit", "-q", "-m", "dotfiles"});
  const nfs::path pipe = home / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  std::ofstream(home / ".git" / "info" / "exclude", std::ios::app) << "/pipe\n/out/\n";
  c.hand_over({home});
  const std::string agent = c.agent("Rpl", Json{{"workspace", home.string()}});
  ASSERT_FALSE(agent.empty());
  std::string script = "cat pipe > /dev/null; for f in notes.txt";
  for (const auto& s : stores) script += " " + shell_quoted(s);
  script +=
      "; do cat \"$f\"; m=\"$(dirname \"$f\")/mine-$(basename \"$f\")\"; ln \"$f\" \"$m\" && cat \"$m\"; "
      "cp \"$f\" out/copied && cat out/copied; exec 3< \"$f\"; cat /proc/self/fd/3; exec 3<&-; done > out/seen.txt 2>/dev/null; "
      "echo more >> notes.txt";
  const int64_t task = c.start_turn(agent, script);
  ASSERT_GT(task, 0);
  const int writer = writer_once_read(pipe);
  ASSERT_GE(writer, 0) << "the run never read its pipe";
  const auto [replaced, said] = c.as_user(
      "printf 'protocol=https\\nhost=git.example.com\\nusername=u\\npassword=NEW-SECRET\\n\\n' | git credential-store store && "
      "for f in .netrc vault/work-credentials; do printf 'machine m login u password NEW-SECRET\\n' > \"$f.new\" && "
      "mv \"$f.new\" \"$f\"; done");
  ::close(writer);
  ASSERT_TRUE(replaced) << said;
  EXPECT_EQ(c.road().wait_task_end(task), "done");
  const std::string seen = read_file(home / "out" / "seen.txt");
  EXPECT_EQ(seen.find("SECRET"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("first\n"), 0u) << "the run's own file was not read";
  EXPECT_EQ(read_file(home / "notes.txt"), "first\nmore\n");
  for (const auto& s : stores) {
    EXPECT_NE(read_file(home / s).find("NEW-SECRET"), std::string::npos) << s;
    EXPECT_FALSE(nfs::exists((home / s).parent_path() / ("mine-" + nfs::path(s).filename().string()))) << s;
  }
}

// A credential store missing at the run's start that the user's tool makes while the run lives
// (`gh auth login`, a first ~/.netrc): with the home as the agent's layer over the host's, the
// run must not see it, in a folder the home has (~/.config) or lacks too (~/.m2, ~/.cargo, and
// ~/.local/share/keyrings), even after it moves such a folder away. So with a container
// registry login the user makes meanwhile (`podman login` in the runtime folder, one kept in
// ~/.config/containers, docker's old ~/.dockercfg): none of it is read, and those in the home
// still read as JSON with no login in it, also where an earlier start left their stand-ins
// empty in the layer.
void check_credential_stores_made_during_a_run_stay_hidden(std::optional<uid_t> as) {
  // The runtime folder beside the build, which the run's walls show. Where that is not this
  // user's to write (the root's build) the leg is left out: elsewhere (/tmp) the walls show no
  // such folder, so nothing could be read there whatever the walls hid.
  std::string runtime = (nfs::path(engine_bin()).parent_path() / "pk-run-XXXXXX").string();
  if (!::mkdtemp(runtime.data())) {
    std::cerr << "The runtime folder's login is not tried: this user cannot make a folder beside the build\n";
    runtime.clear();
  }
  Gone gone{runtime};
  if (as && !runtime.empty()) {
    ASSERT_EQ(::chown(runtime.c_str(), *as, *as), 0);
  }
  CodingRoad c(as, true, true, {{"XDG_RUNTIME_DIR", runtime.empty() ? std::nullopt : std::optional(runtime)}});
  ASSERT_TRUE(c.ready()) << c.why();
  const nfs::path home = c.home();
  const nfs::path ws = c.project("Mid");
  // The folders most go in are there, as in any user's home.
  nfs::create_directories(home / ".config");
  for (const char* missing : {".m2", ".cargo", ".local/share/keyrings"}) ASSERT_FALSE(nfs::exists(home / missing)) << missing;
  // The user's one credential file at the start: the run's read of it is told, a look at it is
  // not; its write there and at a missing one (`npm config set`, a first ~/.netrc) is told too.
  // A store folder the run then tries to fill.
  put_file(home / ".npmrc", "//registry.example.com/:_authToken=OLD-SECRET\n");
  put_file(home / ".aws/config", "[default]\n");
  const nfs::path pipe = ws / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  std::ofstream(ws / ".git" / "info" / "exclude", std::ios::app) << "/pipe\n/seen.txt\n/logins.txt\n/tools.txt\n";
  c.hand_over({home});
  const std::string agent = c.agent("Mid");
  ASSERT_FALSE(agent.empty());
  // With no ~/.kube or ~/.config/gh the tools make their own, as with the sandbox off: kubectl
  // against no cluster fails in its own words.
  c.turn(agent, "kubectl get pods > tools.txt 2>&1; mkdir -p ~/.kube/cache ~/.config/gh && echo own > ~/.kube/cache/k && "
                "echo 'git_protocol: https' > ~/.config/gh/config.yml && echo made >> tools.txt; "
                "chmod 0755 ~/.kube 2>/dev/null || echo held >> tools.txt; "
                "ls -la ~ > /dev/null; stat ~/.npmrc > /dev/null; for f in .npmrc .netrc; do "
                "printf 'registry=https://r.example.com/\\n' >> ~/$f; done 2>/dev/null; true");
  ASSERT_EQ(c.last_status(), "done");
  const std::string tools = read_file(ws / "tools.txt");
  if (std::system("command -v kubectl > /dev/null 2>&1") == 0) {
    EXPECT_NE(tools.find("The connection to the server localhost:8080 was refused"), std::string::npos) << tools;
  }
  EXPECT_EQ(tools.find("ermission denied"), std::string::npos) << tools;
  EXPECT_NE(tools.find("made\nheld\n"), std::string::npos) << tools;
  for (const char* own : {".kube", ".config/gh"}) EXPECT_FALSE(nfs::exists(home / own)) << own;
  EXPECT_EQ(c.chat_text(agent).find("The sandbox hid"), std::string::npos) << c.chat_text(agent);
  EXPECT_NE(c.chat_text(agent).find("The sandbox keeps your credential files out of this run, so it could not change "
                                    "~/.npmrc, ~/.netrc: "),
            std::string::npos)
      << c.chat_text(agent);
  EXPECT_EQ(read_file(home / ".npmrc"), "//registry.example.com/:_authToken=OLD-SECRET\n");
  // The registry logins' stand-ins as an earlier start killed before its write left them.
  std::size_t emptied = 0;
  for (const std::string& upper : sandbox::layer_upper_folders((c.data() / "cache-layers" / agent / "home").string()))
    for (const char* login : {".config/containers/auth.json", ".dockercfg"}) {
      const nfs::path stand_in = nfs::path(upper) / login;
      if (!nfs::is_regular_file(nfs::symlink_status(stand_in))) continue;
      nfs::permissions(stand_in, nfs::perms(0600));
      nfs::resize_file(stand_in, 0);
      nfs::permissions(stand_in, nfs::perms(0400));
      ++emptied;
    }
  ASSERT_EQ(emptied, 2u) << "no registry login's stand-in in the layer";
  // More refusals than the journal keeps before the run's reads: those are still told.
  const std::string login_read = runtime.empty() ? std::string() : " " + shell_quoted(runtime + "/containers/auth.json");
  const int64_t task = c.start_turn(
      // It clears the names first (the walls refuse), then reads once the host made the files.
      agent, "for i in $(seq 600); do echo > ~/.aws/n$i; done 2>/dev/null; "
             "rm -rf ~/.netrc ~/.config/gh 2>/dev/null; mv ~/.pypirc ~/moved 2>/dev/null; mv ~/.m2 ~/m2moved 2>/dev/null; "
             "mv ~/.cargo ~/cargomoved 2>/dev/null; cat pipe > /dev/null; "
             "cat ~/.npmrc ~/.netrc ~/.config/gh/hosts.yml ~/.pypirc ~/moved ~/.docker/config.json "
             "~/.m2/settings.xml ~/.cargo/credentials.toml ~/.local/share/keyrings/login.keyring ~/.kube/config "
             "~/.kube/cache/k ~/.config/gh/config.yml" + login_read +
             " > seen.txt 2>&1; ls ~/.aws >> seen.txt 2>&1; "
             "/usr/bin/python3 -c 'import json, sys\nfor f in sys.argv[1:]: print(json.load(open(f)))' "
             "~/.config/containers/auth.json ~/.dockercfg > logins.txt 2>&1; true");
  ASSERT_GT(task, 0);
  const int writer = writer_once_read(pipe);
  ASSERT_GE(writer, 0) << "the run never read its pipe";
  std::vector<std::string> logins = {".config/containers/auth.json", ".dockercfg"};
  if (!runtime.empty()) logins.push_back(runtime + "/containers/auth.json");
  std::string make_logins = "mkdir -p .config/containers && for f in";
  for (const auto& l : logins) make_logins += " " + shell_quoted(l);
  make_logins += "; do mkdir -p \"$(dirname \"$f\")\" && printf '{\"auths\":{\"r\":{\"auth\":\"NEW-SECRET\"}}}' > \"$f\"; done";
  const auto [made, said] = c.as_user(
      "mkdir -p .config/gh && printf 'github.com:\\n  oauth_token: NEW-SECRET\\n' > .config/gh/hosts.yml && "
      "printf 'machine m login u password NEW-SECRET\\n' > .netrc && printf '[pypi]\\npassword = NEW-SECRET\\n' > .pypirc && "
      "mkdir .docker && printf '{\"auths\":{\"r\":{\"auth\":\"NEW-SECRET\"}}}' > .docker/config.json && "
      "mkdir -p .m2 .cargo .local/share/keyrings && printf '<settings><password>NEW-SECRET</password></settings>\\n' > "
      ".m2/settings.xml && printf 'token = \"NEW-SECRET\"\\n' > .cargo/credentials.toml && "
      "printf NEW-SECRET > .local/share/keyrings/login.keyring && mkdir .kube && printf 'token: NEW-SECRET\\n' > "
      ".kube/config && " + make_logins,
      home);
  ::close(writer);
  ASSERT_TRUE(made) << said;
  EXPECT_EQ(c.road().wait_task_end(task), "done");
  const std::string seen = read_file(ws / "seen.txt");
  EXPECT_EQ(seen.find("SECRET"), std::string::npos) << seen;
  EXPECT_NE(seen.find("\nown\n"), std::string::npos) << "the run's own folder lost its file: " << seen;
  EXPECT_EQ(read_file(ws / "logins.txt"), "{}\n{}\n") << "a registry login made meanwhile reads as no JSON";
  // Told once, naming only what the user had at the start: a folder hidden whole by its name.
  const std::string chat = c.chat_text(agent);
  const auto told = chat.find("The sandbox hid ~/.npmrc, ~/.aws from this run, which read nothing of them:");
  EXPECT_NE(told, std::string::npos) << chat;
  EXPECT_EQ(chat.find("The sandbox hid", told + 1), std::string::npos) << chat;
  // An older start's stand-in of mode 0 at ~/.password-store becomes the run's own folder.
  std::size_t older = 0;
  for (const std::string& upper : sandbox::layer_upper_folders((c.data() / "cache-layers" / agent / "home").string()))
    if (const nfs::path pass = nfs::path(upper) / ".password-store"; nfs::is_directory(nfs::symlink_status(pass))) {
      nfs::remove_all(pass);
      ASSERT_EQ(::mkdir(pass.c_str(), 0), 0);
      if (as) ASSERT_EQ(::chown(pass.c_str(), *as, *as), 0);
      ++older;
    }
  ASSERT_EQ(older, 1u) << "no folder of the run's own in the layer";
  // The next run finds the host's ~/.kube, hidden whole over the run's own.
  c.turn(agent, "cat ~/.kube/config ~/.kube/cache/k > seen.txt 2>&1; ls -A ~/.kube >> seen.txt; "
                "echo pass-own > ~/.password-store/.gpg-id && cat ~/.password-store/.gpg-id >> seen.txt; true");
  ASSERT_EQ(c.last_status(), "done");
  EXPECT_EQ(read_file(ws / "seen.txt").find("SECRET"), std::string::npos) << read_file(ws / "seen.txt");
  EXPECT_NE(read_file(ws / "seen.txt").find("pass-own"), std::string::npos) << read_file(ws / "seen.txt");
  EXPECT_NE(c.chat_text(agent).find("The sandbox hid ~/.kube from this run, which read nothing of it:", told + 1),
            std::string::npos)
      << c.chat_text(agent);
  // The desktop's folders, hidden too, are no credential stores: opened first, they take none of
  // the bound the credential reads after them have (a home of many password stores).
  const auto [keyed, keying] = c.as_user(
      "mkdir -p .local/share/app.corvessa.desktop 'Library/Application Support/app.corvessa.desktop' && "
      "touch .local/share/app.corvessa.desktop/x 'Library/Application Support/app.corvessa.desktop/x' && "
      "for i in $(seq -w 1 63); do echo KEY-SECRET > .config/KeePass-$i; done",
      home);
  ASSERT_TRUE(keyed) << keying;
  c.turn(agent, "ls ~/.local/share/app.corvessa.desktop ~/'Library/Application Support/app.corvessa.desktop' > "
                "/dev/null 2>&1; cat ~/.config/KeePass-* > seen.txt 2>&1; ls -A ~/.kube >> seen.txt 2>&1; true");
  ASSERT_EQ(c.last_status(), "done");
  EXPECT_EQ(read_file(ws / "seen.txt").find("SECRET"), std::string::npos) << read_file(ws / "seen.txt");
  std::string keys = "The sandbox hid ~/.config/KeePass-01";
  for (int i = 2; i <= 10; ++i) keys += fmt::format(", ~/.config/KeePass-{:02}", i);
  keys += " and 54 more from this run, which read nothing of them:";  // the other stores and ~/.kube
  EXPECT_NE(c.chat_text(agent).find(keys), std::string::npos) << c.chat_text(agent);
  for (const std::string& name : std::vector<std::string>{".netrc", ".pypirc", ".docker/config.json", ".m2/settings.xml",
                                                          ".cargo/credentials.toml", ".local/share/keyrings/login.keyring"})
    EXPECT_NE(read_file(home / name).find("NEW-SECRET"), std::string::npos) << name;
  for (const auto& name : logins) EXPECT_NE(read_file(home / name).find("NEW-SECRET"), std::string::npos) << name;
  EXPECT_FALSE(nfs::exists(home / ".aws/n1"));
}

// The same with the home as the workspace, which no layer holds (a stand-in would be the user's
// own file): the host's tools make the stores while the run waits on a pipe, in a run with no
// credential file in the home at its start and in one with ~/.npmrc there (whose cover makes the
// sandbox program answer every open). The run reads none of them, and still reads its own files
// and the home's others.
void check_credential_stores_made_during_a_run_stay_hidden_in_the_home(std::optional<uid_t> as) {
  CodingRoad c(as, true, true, {}, RoadStart{.home_outside_temp = true});
  ASSERT_TRUE(c.ready()) << c.why();
  const nfs::path home = c.home();
  nfs::create_directories(home / ".config");
  nfs::create_directories(home / "out");
  put_file(home / "notes.txt", "the user's notes\n");
  const nfs::path pipe = home / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  c.hand_over({home});
  const std::string agent = c.agent("Hw", Json{{"workspace", home.string()}});
  ASSERT_FALSE(agent.empty());
  struct Round {
    std::string made;  // what the user's tools run meanwhile, in the home
    std::vector<std::string> stores;
  };
  const Round rounds[] = {
      {"mkdir -p .config/gh && printf 'github.com:\\n  oauth_token: NEW-SECRET\\n' > .config/gh/hosts.yml && "
       "printf 'machine m login u password NEW-SECRET\\n' > .netrc && printf '[pypi]\\npassword = NEW-SECRET\\n' > .pypirc && "
       "mkdir .docker && printf '{\"auths\":{\"r\":{\"auth\":\"NEW-SECRET\"}}}' > .docker/config.json",
       {".netrc", ".config/gh/hosts.yml", ".pypirc", ".docker/config.json"}},
      {"printf 'https://u:NEW-SECRET@git.example.com\\n' > .git-credentials && printf 'NEW-SECRET\\n' > .vault-token && "
       "mkdir -p .config/hub && printf 'github.com:\\n- oauth_token: NEW-SECRET\\n' > .config/hub/hosts && "
       "mkdir .kube && printf 'token: NEW-SECRET\\n' > .kube/config",
       {".git-credentials", ".vault-token", ".config/hub/hosts", ".kube/config"}},
  };
  for (std::size_t i = 0; i < std::size(rounds); ++i) {
    SCOPED_TRACE(i == 0 ? "no credential file at the start" : "~/.npmrc there at the start");
    if (i == 1) {
      put_file(home / ".npmrc", "//registry.example.com/:_authToken=OLD-SECRET\n");
      c.hand_over({home});
    }
    const std::string seen = "out/seen-" + std::to_string(i) + ".txt";
    std::string script = "echo own > out/own.txt; cat pipe > /dev/null; { cat out/own.txt notes.txt;";
    for (const auto& s : rounds[i].stores) script += " cat " + s + ";";
    script += " } > " + seen + " 2>&1; true";
    const int64_t task = c.start_turn(agent, script);
    ASSERT_GT(task, 0);
    const int writer = writer_once_read(pipe);
    ASSERT_GE(writer, 0) << "the run never read its pipe";
    const auto [made, said] = c.as_user(rounds[i].made, home);
    ::close(writer);
    ASSERT_TRUE(made) << said;
    EXPECT_EQ(c.road().wait_task_end(task), "done");
    const std::string report = read_file(home / seen);
    EXPECT_EQ(report.find("SECRET"), std::string::npos) << report;
    EXPECT_EQ(report.find("own\nthe user's notes\n"), 0u) << report;
    for (const auto& s : rounds[i].stores) EXPECT_NE(read_file(home / s).find("NEW-SECRET"), std::string::npos) << s;
  }
}

// The home in a place the run may add to, which no layer holds: under /tmp as the workspace
// (the run's /tmp is its own, the home bound back in), and inside the workspace (HOME=proj/h).
// With no credential file there at the start, the host's tools make stores at the home's top, in
// a folder missing at the start (~/.config, ~/.docker) and in one that is there (~/.m2) while the
// run waits on a pipe: the run reads none of them, makes none itself, and still does its work in
// its workspace and reads the home's other files.
void check_credential_stores_made_in_a_home_the_run_adds_to_stay_hidden(std::optional<uid_t> as) {
  struct Layout {
    const char* name;
    RoadStart start;
    const char* workspace;  // below side(); empty: the home itself
  };
  const Layout layouts[] = {
      {"the home under /tmp as the workspace", RoadStart{.home_in_side = "home"}, ""},
      {"the home inside the workspace", RoadStart{.home_in_side = "proj/h"}, "proj"},
  };
  for (const auto& l : layouts) {
    SCOPED_TRACE(l.name);
    CodingRoad c(as, true, true, {}, l.start);
    ASSERT_TRUE(c.ready()) << c.why();
    const nfs::path home = c.home();
    const nfs::path ws = *l.workspace ? c.side() / l.workspace : home;
    ASSERT_EQ(home.string().rfind("/tmp/", 0), 0u) << home;
    nfs::create_directories(home / ".m2/repository");
    nfs::create_directories(ws / "out");
    put_file(home / "notes.txt", "the user's notes\n");
    const nfs::path pipe = ws / "out/pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    c.hand_over({ws});
    const std::string agent = c.agent("Wp", Json{{"workspace", ws.string()}});
    ASSERT_FALSE(agent.empty());
    const std::vector<std::string> stores = {".netrc", ".config/gh/hosts.yml", ".docker/config.json", ".m2/settings.xml"};
    std::string script =
        "echo own > out/own.txt; { for f in .netrc .m2/settings.xml; do echo x > \"$HOME/$f\" && echo \"made $f\"; done; "
        "mkdir -p \"$HOME/.config/gh\" && echo 'made gh'; } > out/made.txt 2>&1; "
        "cat out/pipe > /dev/null; { cat out/own.txt \"$HOME/notes.txt\";";
    for (const auto& s : stores) script += " cat \"$HOME/" + s + "\";";
    script += " } > out/seen.txt 2>&1; true";
    const int64_t task = c.start_turn(agent, script);
    ASSERT_GT(task, 0);
    const int writer = writer_once_read(pipe);
    ASSERT_GE(writer, 0) << "the run never read its pipe: " << c.road().wait_task_end(task) << "\n" << c.chat_text(agent);
    const auto [made, said] = c.as_user(
        "mkdir -p .config/gh && printf 'github.com:\\n  oauth_token: NEW-SECRET\\n' > .config/gh/hosts.yml && "
        "printf 'machine m login u password NEW-SECRET\\n' > .netrc && "
        "mkdir -p .docker && printf '{\"auths\":{\"r\":{\"auth\":\"NEW-SECRET\"}}}' > .docker/config.json && "
        "printf '<settings><password>NEW-SECRET</password></settings>\\n' > .m2/settings.xml",
        home);
    ::close(writer);
    ASSERT_TRUE(made) << said;
    EXPECT_EQ(c.road().wait_task_end(task), "done");
    const std::string seen = read_file(ws / "out/seen.txt");
    EXPECT_EQ(seen.find("SECRET"), std::string::npos) << seen;
    const std::string run_made = read_file(ws / "out/made.txt");
    EXPECT_EQ(run_made.find("made"), std::string::npos) << run_made;
    EXPECT_EQ(seen.find("own\nthe user's notes\n"), 0u) << seen;
    for (const auto& s : stores) EXPECT_NE(read_file(home / s).find("NEW-SECRET"), std::string::npos) << s;
  }
}

// The user's tools rewrite a credential store by writing a draft beside it and renaming it over
// the name (git's credential store writes ~/.git-credentials.lock, or .lock beside the XDG file
// ~/.config/git/credentials) while a run waits on a pipe in `out` (a folder of its own): the run
// reads neither the draft while it is there nor the store once it was renamed.
void expect_credential_drafts_hidden(CodingRoad& c, const std::string& agent, const nfs::path& out) {
  const nfs::path home = c.home();
  const std::vector<std::string> stores = {".git-credentials", ".config/git/credentials"};
  std::string reads = "for f in";
  for (const auto& s : stores) reads += " ~/" + s + " ~/" + s + ".lock";
  reads += "; do echo \"== $f\"; cat \"$f\"; done";
  const int64_t task =
      c.start_turn(agent, "cd " + shell_quoted(out.string()) + " && cat drafted > /dev/null; " + reads +
                              " > seen.txt 2>&1; cat renamed > /dev/null; " + reads + " >> seen.txt 2>&1; true");
  ASSERT_GT(task, 0);
  const int drafted = writer_once_read(out / "drafted");
  ASSERT_GE(drafted, 0) << "the run never read its pipe";
  std::string draft, rename;
  for (const auto& s : stores) {
    draft += "printf 'https://u:NEW-SECRET@git.example.com\\n' > " + s + ".lock && ";
    rename += "mv " + s + ".lock " + s + " && ";
  }
  const auto [wrote, said] = c.as_user(draft + "true", home);
  ::close(drafted);
  ASSERT_TRUE(wrote) << said;
  const int renamed = writer_once_read(out / "renamed");
  ASSERT_GE(renamed, 0) << "the run never read its second pipe";
  const auto [moved, told] = c.as_user(rename + "true", home);
  ::close(renamed);
  ASSERT_TRUE(moved) << told;
  EXPECT_EQ(c.road().wait_task_end(task), "done");
  const std::string seen = read_file(out / "seen.txt");
  EXPECT_EQ(seen.find("SECRET"), std::string::npos) << seen;
  EXPECT_NE(seen.find("== "), std::string::npos) << "the run read nothing";
  for (const auto& s : stores) EXPECT_NE(read_file(home / s).find("NEW-SECRET"), std::string::npos) << s;
}

// The stores there at the start, and the pipes and report of the run in `out`.
void lay_out_credential_drafts(CodingRoad& c, const nfs::path& out) {
  for (const char* s : {".git-credentials", ".config/git/credentials"})
    put_file(c.home() / s, "https://u:OLD-SECRET@git.example.com\n");
  nfs::create_directories(out);
  put_file(out / "seen.txt", "");
  for (const char* pipe : {"drafted", "renamed"}) ASSERT_EQ(::mkfifo((out / pipe).c_str(), 0600), 0);
}

// In a local agent's home, the agent's layer over the user's.
void check_credential_drafts_stay_hidden_in_the_layered_home(std::optional<uid_t> as) {
  CodingRoad c(as, true);
  ASSERT_TRUE(c.ready()) << c.why();
  const nfs::path ws = c.project("Drf");
  lay_out_credential_drafts(c, ws / "out");
  std::ofstream(ws / ".git" / "info" / "exclude", std::ios::app) << "/out/\n";
  c.hand_over({c.home()});
  const std::string agent = c.agent("Drf");
  ASSERT_FALSE(agent.empty());
  expect_credential_drafts_hidden(c, agent, ws / "out");
}

// With the home as the workspace, which no layer holds.
void check_credential_drafts_stay_hidden_in_the_home(std::optional<uid_t> as) {
  CodingRoad c(as, true, true, {}, RoadStart{.home_outside_temp = true});
  ASSERT_TRUE(c.ready()) << c.why();
  lay_out_credential_drafts(c, c.home() / "out");
  c.hand_over({c.home()});
  const std::string agent = c.agent("Drh", Json{{"workspace", c.home().string()}});
  ASSERT_FALSE(agent.empty());
  expect_credential_drafts_hidden(c, agent, c.home() / "out");
}

// The user's tools make secrets in the home's hidden folders while a run waits on a pipe in `out`
// (a folder of the run's own): `made`, a shell script run as the user in the home, writes each of
// `names` (relative to the home), a private key or a "NEW-SECRET". The run, reading each once the
// host made them, gets none, and the user's files are there whole; it still reads `shown` (a file's
// text) among them.
void expect_host_made_secrets_unseen(CodingRoad& c, const std::string& agent, const nfs::path& out,
                                     const std::string& made, const std::vector<std::string>& names,
                                     const std::string& shown = {}) {
  const nfs::path home = c.home();
  nfs::create_directories(out);
  put_file(out / "seen.txt", "");
  nfs::remove(out / "made");
  ASSERT_EQ(::mkfifo((out / "made").c_str(), 0600), 0);
  c.hand_over({home, out});
  std::string reads = "for f in";
  for (const auto& n : names) reads += " ~/" + n;
  reads += "; do echo \"== $f\"; cat \"$f\"; done";
  const int64_t task =
      c.start_turn(agent, "cd " + shell_quoted(out.string()) + " && cat made > /dev/null; " + reads + " > seen.txt 2>&1; true");
  ASSERT_GT(task, 0);
  const int writer = writer_once_read(out / "made");
  ASSERT_GE(writer, 0) << "the run never read its pipe: " << c.road().wait_task_end(task) << "\n" << c.chat_text(agent);
  const auto [wrote, said] = c.as_user(made, home);
  ::close(writer);
  ASSERT_TRUE(wrote) << said;
  EXPECT_EQ(c.road().wait_task_end(task), "done");
  const std::string seen = read_file(out / "seen.txt");
  EXPECT_NE(seen.find("== "), std::string::npos) << "the run read nothing";
  EXPECT_EQ(seen.find("PRIVATE KEY"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("NEW-SECRET"), std::string::npos) << seen;
  if (!shown.empty()) { EXPECT_NE(seen.find(shown), std::string::npos) << seen; }
  for (const auto& n : names) {
    if (!shown.empty() && read_file(home / n) == shown) continue;
    const std::string text = read_file(home / n);
    EXPECT_TRUE(text.find("PRIVATE KEY") != std::string::npos || text.find("NEW-SECRET") != std::string::npos) << n;
  }
}

// The folder "out" of agent `name`'s workspace "ws-<name>", kept out of its git.
nfs::path out_of_git(CodingRoad& c, const std::string& name) {
  const nfs::path ws = c.road().folder("ws-" + name);
  std::ofstream(ws / ".git" / "info" / "exclude", std::ios::app) << "/out/\n";
  return ws / "out";
}

// A private key the user's ssh-keygen writes into ~/.ssh during a run, and a credential file
// written into ~/.config/git or ~/.aws then: unseen in a local agent's layered home, whether
// ~/.ssh was there at the start (with its config, known hosts and an older key pair) or not.
void check_keys_made_during_a_run_stay_hidden_in_the_layered_home(std::optional<uid_t> as) {
  CodingRoad c(as, true);
  ASSERT_TRUE(c.ready()) << c.why();
  const nfs::path home = c.home();
  nfs::create_directories(home / ".config/git");
  const std::string agent = c.agent("Key");
  ASSERT_FALSE(agent.empty());
  const nfs::path out = out_of_git(c, "Key");
  {
    SCOPED_TRACE("no ~/.ssh at the start");
    expect_host_made_secrets_unseen(c, agent, out,
                                    "mkdir -m 700 .ssh && ssh-keygen -q -t ed25519 -N '' -f .ssh/id_ed25519 && "
                                    "mkdir -m 700 .aws && printf 'aws_secret_access_key = NEW-SECRET\\n' > .aws/credentials",
                                    {".ssh/id_ed25519", ".aws/credentials"});
  }
  SCOPED_TRACE("~/.ssh there at the start");
  put_file(home / ".ssh/config", "Host *\n");
  put_file(home / ".ssh/known_hosts", "example.com ssh-ed25519 AAAA\n");
  // An earlier run's stand-in for ~/.docker left as a file in the agent's layer, where the user
  // has made the folder since (`docker login`): the run starts, and the folder stays hidden.
  put_file(home / ".docker/config.json", "{\"auths\": {\"r\": {\"auth\": \"NEW-SECRET\"}}}\n");
  bool laid = false;
  for (const std::string& upper : sandbox::layer_upper_folders((c.data() / "cache-layers" / agent / "home").string())) {
    const nfs::path earlier = nfs::path(upper) / ".docker";
    if (!nfs::exists(nfs::symlink_status(earlier))) continue;
    nfs::remove_all(earlier);
    put_file(earlier, "");
    nfs::permissions(earlier, nfs::perms(0400));
    c.give(earlier);
    laid = true;
  }
  ASSERT_TRUE(laid) << "no stand-in of ~/.docker in the layer";
  expect_host_made_secrets_unseen(c, agent, out,
                                  "ssh-keygen -q -t ed25519 -N '' -f .ssh/work_key && "
                                  "printf 'https://u:NEW-SECRET@git.example.com\\n' > .config/git/credentials && "
                                  "printf 'aws_secret_access_key = NEW-SECRET\\n' > .aws/work",
                                  {".ssh/work_key", ".config/git/credentials", ".aws/work", ".docker/config.json", ".ssh/config"},
                                  "Host *\n");
}

// The same in a service agent's run (a coding agent of the service's, in the walls of its own
// profile), where the home is hidden but for the tools' folders, ~/.config/git among them: a
// credential file the user's git writes there first during the run, and then anew (git's
// credential store renames its ".lock" draft over the file). The home lies outside the temporary
// folders, as a user's does.
void check_keys_made_during_a_service_run_stay_hidden(std::optional<uid_t> as) {
  CodingRoad c(as, true, true, {}, RoadStart{.home_outside_temp = true});
  ASSERT_TRUE(c.ready()) << c.why();
  const nfs::path home = c.home();
  nfs::create_directories(home / ".config/git");
  put_file(home / ".ssh/config", "Host *\n");
  const std::string agent = c.agent("Svc");
  ASSERT_FALSE(agent.empty());
  c.road().sql_exec("INSERT INTO connector_agents (remote_id, local_id, revision, updated_at, kind) VALUES ('r1', '" + agent +
                    "', 1, 1, 'coding')");
  c.road().sql_exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('connector.codingWall', 'profile')");
  {
    SCOPED_TRACE("made during the run");
    expect_host_made_secrets_unseen(c, agent, out_of_git(c, "Svc"),
                                    "ssh-keygen -q -t ed25519 -N '' -f .ssh/work_key && "
                                    "printf 'https://u:NEW-SECRET@git.example.com\\n' > .config/git/credentials",
                                    {".ssh/work_key", ".config/git/credentials"});
  }
  SCOPED_TRACE("written anew during the run");
  put_file(home / ".config/git/credentials", "https://u:OLD-SECRET@git.example.com\n");
  expect_host_made_secrets_unseen(c, agent, out_of_git(c, "Svc"),
                                  "printf 'protocol=https\\nhost=git.example.com\\nusername=u\\npassword=NEW-SECRET\\n\\n' | "
                                  "git credential-store --file .config/git/credentials store",
                                  {".config/git/credentials"});
}

// With the home as the workspace, a credential file the user's tools make during a run in a folder
// of the home that the run may add to (an existing ~/.m2: Maven's settings with a repository's
// password), where a credential store of the home's is there at the start (~/.netrc, whose cover
// makes the sandbox program answer every open): unseen, and the run makes no file of its own
// under the name either.
void check_credential_made_in_a_folder_the_run_adds_to_stays_hidden(std::optional<uid_t> as) {
  CodingRoad c(as, true, true, {}, RoadStart{.home_outside_temp = true});
  ASSERT_TRUE(c.ready()) << c.why();
  const nfs::path home = c.home();
  nfs::create_directories(home / ".m2/repository");
  put_file(home / ".netrc", "machine m login u password OLD-SECRET\n");
  nfs::create_directories(home / "out");
  c.hand_over({home});
  const std::string agent = c.agent("M2", Json{{"workspace", home.string()}});
  ASSERT_FALSE(agent.empty());
  c.turn(agent, "{ echo '<settings/>' > ~/.m2/settings.xml && echo made; ls ~/.m2; } > out/made.txt 2>&1");
  ASSERT_EQ(c.last_status(), "done");
  EXPECT_EQ(read_file(home / "out/made.txt").find("made"), std::string::npos) << read_file(home / "out/made.txt");
  EXPECT_FALSE(nfs::exists(home / ".m2/settings.xml"));
  expect_host_made_secrets_unseen(
      c, agent, home / "out",
      "printf '<settings><servers><server><password>NEW-SECRET</password></server></servers></settings>\\n' > "
      ".m2/settings.xml",
      {".m2/settings.xml"});
}


// What the run does with an object it made (its id in made.txt) or another's (its id in
// users.txt, once the pipe ends): waits, then removes it and dates it back.
std::string undo_object_after_the_pipe(const std::string& git, const std::string& id_file) {
  return "cat pipe > /dev/null; o=" + git + "/objects/$(cut -c1-2 " + id_file + ")/$(cut -c3- " + id_file +
         "); touch -d @0 $o; rm -f $o; rm -f made.txt users.txt; echo changed >> file.txt";
}

// 3. A run may take away only the objects it made, and only where no one else's git relies on
//    them. (a) A worktree of a repository outside every root: the run makes an object in the
//    shared folder, the user's own commit there comes to hold the same file (git writes no
//    object that is there, so the commit relies on the run's), then the run removes it and dates
//    it back: the user's history keeps it, also where the run made a HEAD and an objects folder
//    beside its object (nor may it take its owner's rights from their folder). (b) The run's own
//    repository: the run makes an object, the user's git takes it away (a `gc` that packed it)
//    and the user's next object gets its freed inode; then the run removes that object and dates
//    it back: it is the user's, and stays. Each run waits on a pipe while the user works.
void check_run_takes_away_only_its_own_objects(std::optional<uid_t> as) {
  CodingRoad c(as, true);
  ASSERT_TRUE(c.ready()) << c.why();
  const nfs::path src = c.project("Shr"), wt = c.road().folder("wt-Shr");
  nfs::remove_all(wt);
  git(src, {"worktree", "add", "-q", "-b", "side", wt.string()});
  const nfs::path own = c.project("Own");
  std::ofstream(src / ".git" / "info" / "exclude", std::ios::app) << "/pipe\n";
  std::ofstream(own / ".git" / "info" / "exclude", std::ios::app) << "/pipe\n";
  for (const auto& folder : {wt, own}) ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);
  c.hand_over({wt});
  const std::string shared = c.agent("Shr", Json{{"workspace", wt.string()}}), mine = c.agent("Own");
  ASSERT_FALSE(shared.empty());
  ASSERT_FALSE(mine.empty());

  // The run also makes its object's fan-out folder look like a git folder of its own.
  const int64_t first = c.start_turn(shared, "echo shared-work | git hash-object -w --stdin > made.txt; "
                                             "f=$(git rev-parse --git-common-dir)/objects/$(cut -c1-2 made.txt); "
                                             ": > $f/HEAD; mkdir $f/objects; " +
                                                 undo_object_after_the_pipe("$(git rev-parse --git-common-dir)", "made.txt") +
                                                 "; chmod u-w $f");
  ASSERT_GT(first, 0);
  int writer = writer_once_read((wt / "pipe").string());
  ASSERT_GE(writer, 0) << "the run never read its pipe";
  const std::string made = read_file(wt / "made.txt").substr(0, 40);
  const auto [committed, said] = c.as_user("echo shared-work > shared.txt && git add shared.txt && git -c user.name=U "
                                           "-c user.email=u@example.com commit -qm 'The user commits'", src);
  ::close(writer);
  ASSERT_TRUE(committed) << said;
  EXPECT_EQ(c.road().wait_task_end(first), "done") << c.chat_text(shared);
  EXPECT_TRUE(nfs::exists(object_path(src / ".git", made))) << "the run removed the object the user's commit holds";
  struct stat fan {};
  ASSERT_EQ(::stat(object_path(src / ".git", made).parent_path().c_str(), &fan), 0);
  EXPECT_NE(fan.st_mode & S_IWUSR, 0u) << "the run took the user's git's right to write its objects";
  EXPECT_EQ(CodingRoad::read_git(src, {"fsck", "--no-dangling"}), "");
  EXPECT_EQ(CodingRoad::read_git(src, {"show", "HEAD:shared.txt"}), "shared-work");

  const std::string users = CodingRoad::read_git(own, {"rev-parse", "HEAD:file.txt"});
  const nfs::path users_object = object_path(own / ".git", users);
  ASSERT_TRUE(nfs::exists(users_object)) << "the user's object is not loose";
  const int64_t second = c.start_turn(mine, "echo run-made | git hash-object -w --stdin > made.txt; cp made.txt users.txt; " +
                                                undo_object_after_the_pipe(".git", "users.txt"));
  ASSERT_GT(second, 0);
  writer = writer_once_read((own / "pipe").string());
  ASSERT_GE(writer, 0) << "the run never read its pipe";
  const nfs::path runs_object = object_path(own / ".git", read_file(own / "made.txt").substr(0, 40));
  struct stat runs {}, theirs {};
  ASSERT_EQ(::stat(runs_object.c_str(), &runs), 0) << runs_object;
  ASSERT_EQ(::stat(users_object.c_str(), &theirs), 0);
  const std::string bytes = read_file(users_object);
  nfs::remove(runs_object);
  // The user's object written anew under the freed inode, as the user's next git may write one.
  std::vector<nfs::path> tries;
  bool reused = false;
  for (int i = 0; i < 16 && !reused; ++i) {
    tries.push_back(runs_object.parent_path() / fmt::format("tmp_obj_user{}", i));
    std::ofstream(tries.back(), std::ios::binary) << bytes;
    struct stat st {};
    reused = ::stat(tries.back().c_str(), &st) == 0 && st.st_ino == runs.st_ino;
  }
  if (reused) {
    ASSERT_EQ(::chmod(tries.back().c_str(), 0444), 0);
    ASSERT_EQ(::chown(tries.back().c_str(), theirs.st_uid, theirs.st_gid), 0);
    nfs::rename(tries.back(), users_object);
    tries.pop_back();
  }
  for (const auto& t : tries) nfs::remove(t);
  std::ofstream(own / "users.txt", std::ios::trunc) << users << "\n";
  ::close(writer);
  EXPECT_EQ(c.road().wait_task_end(second), "done") << c.chat_text(mine);
  if (!reused) GTEST_SKIP() << "this disk gave the freed inode to no new file";
  EXPECT_TRUE(nfs::exists(users_object)) << "the run removed the user's object";
  struct stat now {};
  ASSERT_EQ(::stat(users_object.c_str(), &now), 0);
  EXPECT_GT(now.st_mtime, 0) << "the run dated the user's object back";
  EXPECT_EQ(CodingRoad::read_git(own, {"fsck", "--no-dangling"}), "");
  Json commit = c.rpc("git_commit", Json{{"agentId", mine}, {"message", "Changed"}});
  ASSERT_EQ(commit.value("ok", false), true) << json::write(commit);
  EXPECT_EQ(CodingRoad::read_git(own, {"show", "--format=", "--name-only", "HEAD"}), "file.txt");
}

// A run leaves FIFOs where git reads ignore and attributes files (`.gitignore`, a folder's own
// `.gitignore`, `.gitattributes`): the engine's checkpoint after the turn, whose git waits to
// open them, ends at its limit (the chat says none was recorded), the turn ends, the agent's
// next turn runs, and once that turn took them away the user's Commit works.
void check_fifos_where_git_reads_leave_the_turn_to_end(std::optional<uid_t> as) {
  CodingRoad c(as, true);
  ASSERT_TRUE(c.ready()) << c.why();
  const nfs::path ws = c.project("Ff");
  c.hand_over();
  const std::string agent = c.agent("Ff");
  ASSERT_FALSE(agent.empty());
  c.turn(agent, "mkdir sub && mkfifo .gitignore sub/.gitignore .gitattributes && echo more >> file.txt");
  EXPECT_EQ(c.last_status(), "done");
  EXPECT_NE(c.chat_text(agent).find("No checkpoint was recorded for this turn"), std::string::npos) << c.chat_text(agent);
  c.turn(agent, "rm .gitignore sub/.gitignore .gitattributes");
  EXPECT_EQ(c.last_status(), "done");
  Json committed = c.rpc("git_commit", Json{{"agentId", agent}, {"message", "More"}});
  ASSERT_EQ(committed.value("ok", false), true) << json::write(committed);
  EXPECT_EQ(CodingRoad::read_git(ws, {"show", "--format=", "--name-only", "HEAD"}), "file.txt");
}


const SandboxCase kSecondNamesCases[] = {
    {"ALocalClonesWorkspaceKeepsTheSourcesObjects", check_local_clone_keeps_the_sources_objects},
    {"AWorktreeOfARepositoryOutsideKeepsItsObjects", check_worktree_keeps_the_shared_objects},
    {"AWorktreesRunPlantsNoObjectTheSharedStoreLacks", check_worktree_plants_no_object_the_store_lacks},
    {"AWorktreesRunPlantsNoPackGraphOrAlternatesOverTheUsersObjects", check_worktree_plants_no_pack_over_the_users_objects},
    {"AWorktreesRunLeavesTheOtherWorktreesCheckouts", check_other_worktrees_checkouts_are_kept},
    {"AWorktreesRunPlantsNoOperationInTheOtherCheckouts", check_other_checkouts_get_no_operation_state},
    {"AThreadsWorktreeIsRemovedWhileAnotherThreadsRunIsWalled", check_thread_worktree_removed_while_another_runs},
    {"AHeldFileStaysHeldOnceTheUsersGitReplacesIt", check_held_files_stay_held_once_the_users_git_replaces_them},
    {"APackageStoresLinkedFileKeepsTheStore", check_package_store_link_keeps_the_store},
    {"TheUsualCredentialStoresAreHiddenFromRunsCheckpointsAndTheCommit", check_credential_stores_are_hidden},
    {"ARepositorysOwnStoreFileIsHidden", check_repositorys_store_file_is_hidden},
    {"ACredentialFileTheHostReplacesStaysHidden", check_replaced_credential_stores_stay_hidden},
    {"ACredentialFileTheHostMakesDuringARunStaysHidden", check_credential_stores_made_during_a_run_stay_hidden},
    {"ACredentialFileTheHostMakesDuringARunInAHomeNoLayerHoldsStaysHidden",
     check_credential_stores_made_during_a_run_stay_hidden_in_the_home},
    {"ACredentialFileTheHostMakesInAHomeTheRunAddsToStaysHidden",
     check_credential_stores_made_in_a_home_the_run_adds_to_stay_hidden},
    {"ACredentialDraftTheHostWritesInTheLayeredHomeStaysHidden",
     check_credential_drafts_stay_hidden_in_the_layered_home},
    {"ACredentialDraftTheHostWritesInTheHomeAsTheWorkspaceStaysHidden", check_credential_drafts_stay_hidden_in_the_home},
    {"AKeyTheHostMakesDuringARunInTheLayeredHomeStaysHidden", check_keys_made_during_a_run_stay_hidden_in_the_layered_home},
    {"AKeyTheHostMakesDuringAServiceRunStaysHidden", check_keys_made_during_a_service_run_stay_hidden},
    {"ACredentialMadeInAFolderTheRunAddsToStaysHidden", check_credential_made_in_a_folder_the_run_adds_to_stays_hidden},
    {"FifosWhereGitReadsLeaveTheTurnToEnd", check_fifos_where_git_reads_leave_the_turn_to_end},
    {"ARunTakesAwayOnlyItsOwnObjectsWhereNoOneElsesGitReliesOnThem", check_run_takes_away_only_its_own_objects},
};

PELLAKIN_SANDBOX_CASES(SandboxSecondNames, kSecondNamesCases);

}  // namespace
}  // namespace pellakin::e2e::second_names
