#include "engine/src/sandbox/refused_writes.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/fs/fd.hpp"
#include "base/process/process.hpp"
#include "base/testing/flock_waiters.hpp"
#include "base/testing/temp_dir.hpp"

namespace pellakin::sandbox {
namespace {

void git_in(const std::string& folder, const std::vector<std::string>& args) {
  auto ran = process::run(process::Command("git").arg("-C").arg(folder).args(args));
  ASSERT_TRUE(ran && ran->status.success()) << (ran ? ran->err : ran.error());
}

std::string record(char kind, const std::string& path, const std::string& content = {}) {
  return std::string(1, kind) + " " + std::to_string(path.size()) + " " + std::to_string(content.size()) + "\n" + path +
         content;
}

// Whole records are read, in order, and the journal is left empty; a record cut short ends it.
TEST(RefusedWrites, TheJournalsWholeRecordsAreTakenAndItIsEmptied) {
  testing::TempDir t;
  const std::string journal = (t.path() / "refused.log").string();
  const std::string odd = "/w/a b\nc";
  std::ofstream(journal) << record('W', "/h/.bashrc") << record('R', odd, "[core]\n\tx = 1\n") << "N 9 0\n/h/n";
  EXPECT_EQ(take_refusals(journal), (std::vector<Refusal>{{'W', "/h/.bashrc", ""}, {'R', odd, "[core]\n\tx = 1\n"}}));
  EXPECT_EQ(std::filesystem::file_size(journal), 0u);
  EXPECT_TRUE(take_refusals(journal).empty());
  EXPECT_TRUE(take_refusals((t.path() / "none.log").string()).empty());
}

// The journal is read and emptied under the lock its writer appends under: a record half written
// when the engine comes is neither cut nor lost.
TEST(RefusedWrites, TheJournalIsTakenBetweenTheWritersRecordsOnly) {
  testing::TempDir t;
  const std::string journal = (t.path() / "refused.log").string();
  const std::string second = record('W', "/h/.profile");
  UniqueFd writer(::open(journal.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(writer);
  const std::string first = record('W', "/h/.bashrc");
  ASSERT_EQ(::write(writer.get(), first.data(), first.size()), static_cast<ssize_t>(first.size()));
  ASSERT_EQ(::flock(writer.get(), LOCK_EX), 0);
  ASSERT_EQ(::write(writer.get(), second.data(), 4), 4);
  std::atomic<bool> taken = false;
  std::vector<Refusal> got;
  std::thread engine([&] {
    got = take_refusals(journal);
    taken = true;
  });
  while (!taken && !pellakin::testing::flock_waited_on(journal)) {
  }
  EXPECT_FALSE(taken) << "taken while a record was half written";
  ASSERT_EQ(::write(writer.get(), second.data() + 4, second.size() - 4), static_cast<ssize_t>(second.size() - 4));
  ASSERT_EQ(::flock(writer.get(), LOCK_UN), 0);
  engine.join();
  EXPECT_EQ(got, (std::vector<Refusal>{{'W', "/h/.bashrc", ""}, {'W', "/h/.profile", ""}}));
  EXPECT_EQ(std::filesystem::file_size(journal), 0u);
}

// A held configuration's try is told once per key and value it sets or drops, with the command
// that does it; the files of a home that is a root are named with why; nothing of a home that no
// root holds, nor a configuration file outside a git folder.
TEST(RefusedWrites, NoticesNameTheKeysTriedAndTheHomesFiles) {
  testing::TempDir t;
  const std::string home = t.path().string(), ws = home + "/app";
  std::filesystem::create_directories(ws);
  git_in(ws, {"init", "-q"});
  git_in(ws, {"config", "user.name", "Owner"});
  // A nested repository whose folder the run named, a line feed in it.
  const std::string nested = ws + "/a\nDone.";
  git_in(ws, {"init", "-q", nested});
  const std::string config = ws + "/.git/config";
  // husky's install: one key set; a removed key, and one set twice, told once.
  std::string tried;
  {
    std::ifstream in(config);
    tried.assign(std::istreambuf_iterator<char>(in), {});
  }
  const std::string with_husky = tried.substr(0, tried.find("[user]")) + "[core]\n\thooksPath = .husky/_\n";
  const std::vector<Refusal> refusals = {
      {'R', config, with_husky},
      {'R', config, with_husky},
      {'W', home + "/.bashrc", ""},
      {'N', home + "/notes.txt", ""},
      // The home repository's own files at the top, missing as the run started (made meanwhile).
      {'N', home + "/.gitignore", ""},
      {'W', home + "/.gitattributes", ""},
      {'N', home + "/.claude/settings.json", ""},
      {'W', "/etc/passwd", ""},
      {'R', home + "/config", "[core]\n\tx = 1\n"},
      {'W', ws + "/.git/info/exclude", ""},
      {'W', ws + "/.git/info/exclude", ""},
      {'N', ws + "/.git/info/attributes", ""},
      {'N', ws + "/.git/info/grafts", ""},
      // git's upkeep, told once for the repository; a file of the info folder that is none of it
      // is no upkeep's.
      {'N', ws + "/.git/objects/info/commit-graph.lock", ""},
      {'N', ws + "/.git/objects/info/packs_Ab12Cd", ""},
      {'N', ws + "/.git/info/refs_Ab12Cd", ""},
      {'N', ws + "/.git/info/sparse-checkout", ""},
      // A try to point the repository at other objects is no upkeep: its own sentence, once.
      {'W', ws + "/.git/objects/info/alternates", ""},
      {'N', ws + "/.git/objects/info/http-alternates", ""},
      // git's older remote files, folder or file: one sentence for the repository.
      {'N', ws + "/.git/remotes", ""},
      {'N', ws + "/.git/branches/upstream", ""},
      {'N', nested + "/.git/remotes/origin", ""},
      // Programs of a sandbox of the run's own, each named once (one in the home is no home file).
      {'S', "/usr/bin/bwrap", ""},
      {'S', home + "/.local/bin/bwrap", ""},
      {'S', "/usr/lib/chromium/chromium", ""},
      // `git branch -D` rewrites the file with nothing changed.
      {'R', config, tried},
      // Writes of files of several names carried out on copies of their own: no refusal, told apart.
      {'C', home + "/linked.txt", ""},
      {'C', ws + "/node_modules/x/index.js", ""},
      {'C', home + "/linked.txt", ""},
      // A root run's owners it could not give: each file once, after the copies.
      {'O', ws + "/vendor/pkg/a.txt", ""},
      {'O', ws + "/vendor/pkg/bin", ""},
      // Set-id bits refused, and a file of several names whose read-only folder took no copy: each
      // once, beside the owners.
      {'M', ws + "/vendor/pkg/bin/su-tool", ""},
      {'D', ws + "/ro/linked.txt", ""},
      {'M', ws + "/vendor/pkg/bin/su-tool", ""},
  };
  const std::string set = "This run tried to set core.hookspath to .husky/_ in " + config +
                          ", which the sandbox keeps as you left it, so it is not set; if you want it, run `git config "
                          "core.hookspath .husky/_` in " + ws + " yourself.";
  const std::string removed = "This run tried to remove user.name from " + config +
                              ", which the sandbox keeps as you left it, so it is still set; if you want it removed, run "
                              "`git config --unset-all user.name` in " + ws + " yourself.";
  const std::string repository_file =
      "a file git reads at the top of the home's repository, missing as the run started, and the home's top takes no "
      "new name from a run: make it yourself (empty will do) and this agent's next runs write it in place";
  const std::string files = "The sandbox kept these files of your home as they were, so this run did not change them: " +
                            home + "/.bashrc (a file your shell, git or other tools read or run as you), " + home +
                            "/notes.txt (a new file at the home's top, where a run may make none, since a start file "
                            "your shell runs could be made there), " + home + "/.gitignore (" + repository_file +
                            "), " + home + "/.gitattributes (" + repository_file + "), " + home +
                            "/config (a file the sandbox holds); change them yourself if you want these changes.";
  // A repository's exclude and attributes files, told once each, in their own sentence.
  const std::string lists = "The sandbox keeps " + ws + "/.git/info/exclude, " + ws + "/.git/info/attributes, " + ws +
                            "/.git/info/grafts as you left them, so this run did not change them: a line there "
                            "could hide a run's files from your review; add the lines yourself if you want them.";
  const std::string upkeep = "The sandbox keeps " + ws + "/.git/objects/info as you left it, so this run's git could "
                             "not write its commit graph or pack lists there (a run's commit graph could make git "
                             "believe wrong parents); run `git gc` in " + ws + " yourself if you want them.";
  const std::string alternates = "The sandbox keeps " + ws + "/.git/objects/info/alternates as you left it, so this run "
                                 "could not point the repository in " + ws + " at another folder's objects (git would "
                                 "take objects the run chose there as your history's); add the folder yourself if you "
                                 "want git to read it.";
  const std::string remotes = "The sandbox keeps " + ws + "/.git/remotes and " + ws + "/.git/branches as you left "
                              "them, so this run could not name a remote there (git would fetch from and push to the "
                              "address it named, at your Fetch and Push in " + ws + "); add the remote yourself with "
                              "`git remote add` if you want it.";
  const std::string nested_remotes = "The sandbox keeps " + ws + "/a?Done./.git/remotes and " + ws + "/a?Done./.git/"
                                     "branches as you left them, so this run could not name a remote there (git would "
                                     "fetch from and push to the address it named, at your Fetch and Push in " + ws +
                                     "/a?Done.); add the remote yourself with `git remote add` if you want it.";
  const std::string own_sandbox = "This run tried to start a sandbox of its own (bwrap, chromium), which this agent's "
                                  "sandbox does not let work, so the system refused it (\"Operation not permitted\"); "
                                  "run it without its own sandbox (a browser with `--no-sandbox`, as headless Chrome in "
                                  "a test suite needs it) or switch this agent's sandbox off for it.";
  const std::string rewrote = "This run's git rewrote " + config +
                              " with no setting changed (as `git branch -D` does for a branch with no settings), which "
                              "the sandbox keeps as you left it, so nothing was lost and git's warning that the update "
                              "failed needs nothing from you.";
  const std::string files_with_sparse = files.substr(0, files.find("; change them")) + ", " + ws +
                                        "/.git/info/sparse-checkout (a file the sandbox holds); change them yourself "
                                        "if you want these changes.";
  const std::string copies = "This run wrote " + home + "/linked.txt, " + ws +
                             "/node_modules/x/index.js, each a file with another name (a hard link, as `ln`, `cp -al` or "
                             "a package store makes), so the sandbox gave each a copy of its own there and their other "
                             "names still hold what they held.";
  const std::string owners = "This run could not give " + ws + "/vendor/pkg/a.txt, " + ws +
                            "/vendor/pkg/bin another owner (as root's `tar -x` and `cp -a` do with an archive's or a "
                            "copy's owners), since the sandbox lets a root run's files belong to root alone: they are "
                            "root's, and `tar --no-same-owner` or `cp -a --no-preserve=ownership` makes the same files "
                            "without the error.";
  const std::string unplaced = "This run could not write " + ws + "/ro/linked.txt, a file with another name (a hard "
                               "link, as `ln`, `cp -al` or a package store makes), since the sandbox writes such a file "
                               "only on a copy of its own, which its folder (read-only to its owner, as 0555 makes it) "
                               "cannot take: make that folder writable with `chmod u+w` and run that step again, or "
                               "switch this agent's sandbox off.";
  const std::string set_ids = "This run could not set the set-user-ID or set-group-ID bit of " + ws +
                              "/vendor/pkg/bin/su-tool (as `chmod u+s` and root's `tar -xp` of an archive with such "
                              "modes ask), since the sandbox lets no file of a run's take its owner's or group's rights "
                              "when another program runs it: it keeps the mode it had, and `tar --no-same-permissions` "
                              "makes the same files without the error.";
  EXPECT_EQ(refusal_notices(refusals, {home, {home}}),
            (std::vector<std::string>{set, removed, rewrote, lists, upkeep, alternates, remotes, nested_remotes, own_sandbox,
                                      files_with_sparse, copies, unplaced, owners, set_ids}));
  EXPECT_EQ(refusal_notices(refusals, {home, {ws}}),
            (std::vector<std::string>{set, removed, rewrote, lists, upkeep, alternates, remotes, nested_remotes, own_sandbox,
                                      copies, unplaced, owners, set_ids}));
}

// The credential files a run tried to change, or opened and read nothing of, are named once each
// by the user's name for them, on one line; other files of the home and files elsewhere are not.
// Where the home is in a root, the home's files sentence tells the tries already. The registry
// logins (one kept as a link to a file of another name), the ssh folder's keys and a password
// manager's entries are among them.
TEST(RefusedWrites, CredentialFilesARunTriedOrOpenedAreNamedOnce) {
  testing::TempDir t;
  const std::string home = std::filesystem::canonical(t.path()).string(), ws = home + "/app";
  for (const char* file : {".ssh/id_ed25519", ".ssh/id_ed25519.pub", ".ssh/config", ".config/keepassxc/vault.kdbx",
                           ".registry-logins.json"}) {
    std::filesystem::create_directories(std::filesystem::path(home + "/" + file).parent_path());
    std::ofstream(home + "/" + file) << "x\n";
  }
  std::filesystem::create_symlink(".registry-logins.json", home + "/.dockercfg");
  const std::vector<Refusal> refusals = {
      {'W', home + "/.npmrc", ""},  {'U', home + "/.netrc", ""},        {'N', home + "/.docker/config.json", ""},
      {'W', home + "/.npmrc", ""},  {'W', home + "/.bashrc", ""},       {'H', home + "/.npmrc", ""},
      {'H', home + "/.npmrc", ""},  {'H', home + "/notes.txt", ""},     {'H', "/etc/shadow", ""},
      {'H', home + "/.pypirc", ""}, {'H', home + "/.pypirc.lock", ""},  {'N', home + "/.docker/x\n\x1b[2J", ""},
      {'H', home + "/.config/containers/auth.json", ""},                {'H', home + "/.registry-logins.json", ""},
      {'H', home + "/.ssh/id_ed25519", ""},                             {'H', home + "/.ssh/config", ""},
      {'H', home + "/.ssh/id_ed25519.pub", ""},                         {'H', home + "/.config/keepassxc/vault.kdbx", ""},
  };
  const std::string hid = "The sandbox hid ~/.npmrc, ~/.pypirc, ~/.config/containers/auth.json, ~/.registry-logins.json, "
                          "~/.ssh/id_ed25519, ~/.config/keepassxc/vault.kdbx from this run, which read nothing of them: your "
                          "credential files stay out of sandboxed runs, so a step that needs one (a private "
                          "registry's install, a sign-in) fails there; run that step yourself.";
  EXPECT_EQ(refusal_notices(refusals, {home, {ws}}),
            (std::vector<std::string>{"The sandbox keeps your credential files out of this run, so it could not change "
                                      "~/.npmrc, ~/.netrc, ~/.docker/config.json, ~/.docker/x??[2J: run what writes them "
                                      "(a login, `npm config set`) yourself if you want them changed.",
                                      hid}));
  const auto in_root = refusal_notices(refusals, {home, {home}});
  ASSERT_EQ(in_root.size(), 2u);
  EXPECT_TRUE(in_root[0].starts_with("The sandbox kept these files of your home as they were")) << in_root[0];
  EXPECT_EQ(in_root[1], hid);
  EXPECT_EQ(refusal_notices({{'H', home + "/.npmrc", ""}}, {"", {ws}}), std::vector<std::string>{});

  // A ~/.codex kept as a link: the journal names the file it leads to, told by the user's name;
  // a codex run, shown its sign-in read-only, is told so, and others that it was kept out.
  std::filesystem::create_directories(home + "/dotfiles/codex");
  std::filesystem::create_directory_symlink("dotfiles/codex", home + "/.codex");
  const std::vector<Refusal> sign_in = {{'W', home + "/dotfiles/codex/auth.json", ""}};
  EXPECT_EQ(refusal_notices(sign_in, {home, {ws}, {}, {home + "/dotfiles/codex/auth.json"}}),
            std::vector<std::string>{"The sandbox shows this run ~/.codex/auth.json read-only, so it could not change "
                                     "it: run what writes it (a login) yourself if you want it changed."});
  EXPECT_EQ(refusal_notices(sign_in, {home, {ws}}),
            std::vector<std::string>{"The sandbox keeps your credential files out of this run, so it could not change "
                                     "~/.codex/auth.json: run what writes it (a login, `npm config set`) yourself if "
                                     "you want it changed."});
}

// What a run left running that ended with its walls is one sentence after the refusals: each
// process once however many records name it (the engine's own end of a kept program's strays,
// then the walls'), a later process of the same number counted anew, the first few names on one
// line; the engine's record is read as the walls' are.
TEST(RefusedWrites, ProgramsARunLeftRunningAreToldInOneSentence) {
  using namespace std::string_literals;
  testing::TempDir t;
  const std::string keep = ", since nothing a sandboxed run starts outlives its turn; to keep a server or watcher "
                           "running, make it one of this agent's project scripts or start it in a terminal, or "
                           "switch this agent's sandbox off.";
  const std::string written = (t.path() / "refused.log").string();
  note_left_running(written, {{7, 100, "vite"}, {9, 101, "esbuild"}});
  struct Case {
    std::vector<Refusal> journal;
    std::vector<std::string> told;
  };
  const Case cases[] = {
      {{{'L', "", "7\0" "100\0vite\0"s}}, {"The sandbox ended 1 program this run left running (vite)" + keep}},
      {{take_refusals(written).at(0), {'L', "", "7\0" "100\0vite\0" "8\0" "100\0vite\0" "7\0" "205\0node\0"s}},
       {"The sandbox ended 4 programs this run left running (vite, esbuild, node)" + keep}},
      {{{'L', "", "1\0" "5\0a\nDone.\xe2\x82\0" "2\0" "5\0b\0" "3\0" "5\0c\0" "4\0" "5\0d\0"s}},
       {"The sandbox ended 4 programs this run left running (a?Done.\xef\xbf\xbd, b, c and 1 more)" + keep}},
      {{{'L', "", "7\0" "100"s}, {'L', "", ""}}, {}},
      // A process may name itself "": counted, not named.
      {{{'L', "", "1\0" "5\0\0" "2\0" "5\0vite\0"s}}, {"The sandbox ended 2 programs this run left running (vite)" + keep}},
      {{{'L', "", "1\0" "5\0\0"s}}, {"The sandbox ended 1 program this run left running" + keep}},
      {{{'S', "/usr/bin/bwrap", ""}, {'L', "", "3\0" "9\0node\0"s}},
       {"This run tried to start a sandbox of its own (bwrap), which this agent's sandbox does not let work, so the "
        "system refused it (\"Operation not permitted\"); run it without its own sandbox (a browser with "
        "`--no-sandbox`, as headless Chrome in a test suite needs it) or switch this agent's sandbox off for it.",
        "The sandbox ended 1 program this run left running (node)" + keep}},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal_notices(c.journal, {"/h", {"/h/app"}}), c.told);
}

// The ports of the user's servers that a run's walls left open (no listener for its calls) are one
// sentence of their own, each port once, apart from the refusals.
TEST(RefusedWrites, PortsTheWallsCouldNotKeepFromARunAreOneSentence) {
  using namespace std::string_literals;
  const std::string after = ", since the kernel here gives its walls no user notification: while ";
  struct Case {
    std::vector<Refusal> journal;
    std::optional<std::string> told;
  } cases[] = {
      {{{'P', "", "8765\0"s}},
       "The sandbox could not keep this run off the port of your own server on this computer (8765)" + after +
           "that server is down, a program of the run's may listen there and get what is sent to it, its key included."},
      {{{'P', "", "8765\0" "4000\0"s}, {'W', "/h/app/.git/config", ""}, {'P', "", "4000\0" "0\0" "x\0"s}},
       "The sandbox could not keep this run off the ports of your own servers on this computer (4000, 8765)" + after +
           "one of those servers is down, a program of the run's may listen there and get what is sent to it, its key "
           "included."},
      {{{'P', "", ""}, {'L', "", "7\0" "100\0vite\0"s}}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unkept_ports_notice(c.journal), c.told);
    for (const auto& told : refusal_notices(c.journal, {"/h", {"/h/app"}}))
      EXPECT_EQ(told.find("8765"), std::string::npos) << told;
  }
}

// A pack the walls refused because its check ran past its bound is named, each once.
TEST(RefusedWrites, PacksRefusedForTheirChecksLengthAreNamedOnce) {
  const std::string pack = "/r/.git/objects/pack/pack-" + std::string(40, 'a') + ".pack";
  const std::string other = "/r/.git/objects/pack/pack-" + std::string(40, 'b') + ".pack";
  EXPECT_EQ(refusal_notices({{'K', pack, ""}, {'K', pack, ""}}, {"/h", {"/h/app"}}),
            std::vector<std::string>{"The sandbox refused " + pack + " this run gave a repository outside its folders, "
                                     "since checking it against its index took far longer than any honest pack of its "
                                     "size needs, so the git command that wrote it failed there; run that command in a "
                                     "terminal if it was meant."});
  EXPECT_EQ(refusal_notices({{'K', pack, ""}, {'K', other, ""}}, {"/h", {"/h/app"}}),
            std::vector<std::string>{"The sandbox refused " + pack + ", " + other + " this run gave a repository "
                                     "outside its folders, since checking each against its index took far longer than "
                                     "any honest pack of that size needs, so the git command that wrote them failed "
                                     "there; run that command in a terminal if it was meant."});
}

// The user's own configuration in the home (`git config --global`'s ~/.gitconfig, and git's other
// place for it) is told by key and value with the command that sets it there, whether or not the
// home is a root.
TEST(RefusedWrites, TheUsersOwnConfigurationIsToldByKeyWithTheCommandForIt) {
  testing::TempDir t;
  const std::string home = std::filesystem::canonical(t.path()).string();
  std::filesystem::create_directories(home + "/.config/git");
  const std::string global = home + "/.gitconfig", xdg = home + "/.config/git/config";
  std::ofstream(global) << "[user]\n\tname = Owner\n";
  std::ofstream(xdg) << "[core]\n\teditor = vi\n";
  // Besides a plain key: what git would run or follow as the user everywhere, which gets no ready
  // command, and a value holding a line feed.
  const std::vector<Refusal> refusals = {
      {'R', global,
       "[user]\n\tname = Runner\n[credential]\n\thelper = !/tmp/run/helper\n[core]\n\tsshCommand = /tmp/run/ssh\n"
       "[url \"https://run.example/\"]\n\tinsteadOf = https://github.com/\n[user]\n\temail = \"a\\nDone.\"\n"},
      {'R', xdg, ""},
  };
  const std::string held = ", which the sandbox keeps as you left it, so it is not set";
  const std::string runs = held + ": the value names a program, or settings, that git would run or read as you, "
                                  "outside the sandbox; set it yourself only if you know it to be yours.";
  const std::vector<std::string> told = {
      "This run tried to set user.name to Runner in " + global + held +
          "; if you want it, run `git config --global user.name Runner` yourself.",
      "This run tried to set credential.helper to !/tmp/run/helper in " + global + runs,
      "This run tried to set core.sshcommand to /tmp/run/ssh in " + global + runs,
      "This run tried to set url.https://run.example/.insteadof to https://github.com/ in " + global + held +
          ": it redirects your remotes' addresses, so git would fetch from and push to where this run chose, as you, "
          "outside the sandbox; set it yourself only if you know it to be yours.",
      "This run tried to set user.email to a?Done. in " + global + held + "; if you want it, set it yourself with "
          "`git config`.",
      "This run tried to remove core.editor from " + xdg +
          ", which the sandbox keeps as you left it, so it is still set; if you want it removed, run `git config "
          "--file " + xdg + " --unset-all core.editor` yourself."};
  EXPECT_EQ(refusal_notices(refusals, {home, {home + "/app"}}), told);
  EXPECT_EQ(refusal_notices(refusals, {home, {home}}), told);

  // Kept as a link (GNU stow's layout): git's lock follows it, and the refused rename lands on the
  // file it leads to, told as the configuration it is.
  const std::string stowed = home + "/stowed", dotfile = stowed + "/dotfiles/git/.gitconfig";
  std::filesystem::create_directories(stowed + "/dotfiles/git");
  std::ofstream(dotfile) << "[user]\n\tname = Owner\n";
  std::filesystem::create_symlink("dotfiles/git/.gitconfig", stowed + "/.gitconfig");
  EXPECT_EQ(refusal_notices({{'R', dotfile, "[user]\n\tname = Runner\n"}}, {stowed, {stowed + "/app"}}),
            std::vector<std::string>{"This run tried to set user.name to Runner in " + dotfile + held +
                                     "; if you want it, run `git config --global user.name Runner` yourself."});
}

// A folder of the search path the run tried to make is told once, in its own sentence, and not
// again among the home's files; a file made there or elsewhere is no such folder.
TEST(RefusedWrites, ASearchPathFolderTheRunTriedToMakeIsToldOnce) {
  const std::string home = "/home/u", bin = home + "/app/tools/bin";
  const std::vector<Refusal> refusals = {{'N', bin, ""}, {'N', bin, ""}, {'W', home + "/app/tools/bin/claude", ""}};
  const std::string told = "The sandbox did not let this run make " + bin +
                           ", a folder on your search path: a program put there would run as you, outside the "
                           "sandbox, the next time your shell or this app starts one by its name; make the folder "
                           "yourself if you want it.";
  const std::string files = "The sandbox kept these files of your home as they were, so this run did not change them: " +
                            bin + "/claude (a file the sandbox holds); change them yourself if you want these changes.";
  EXPECT_EQ(refusal_notices(refusals, {home, {home}, {"/usr/bin", bin}}), (std::vector<std::string>{told, files}));
  EXPECT_EQ(refusal_notices(refusals, {home, {home + "/app"}, {bin}}), (std::vector<std::string>{told}));
  EXPECT_EQ(refusal_notices(refusals, {home, {home + "/app"}, {"/usr/bin"}}), (std::vector<std::string>{}));
}

// A push into a repository outside the run's folders meets the walls at git's quarantine folder:
// told once for each repository (a bare one by its folder, another by its work tree), with the
// pushes the user can make; not where the repository lies in a root (the walls held something
// else there), nor for a folder of that name outside any git folder.
TEST(RefusedWrites, APushIntoARepositoryOutsideTheFoldersIsToldOncePerRepository) {
  testing::TempDir t;
  const std::string disk = (t.path() / "disk").string(), ws = (t.path() / "ws").string();
  const std::string bare = disk + "/shared.git", checkout = disk + "/site";
  git_in(t.path().string(), {"init", "-q", "--bare", bare});
  git_in(t.path().string(), {"init", "-q", checkout});
  std::filesystem::create_directories(disk + "/loose/objects");
  auto told = [](const std::string& repository) {
    return "This run could not push to " + repository +
           ": the repository lies outside this agent's folders, where the sandbox lets its runs only read (git said "
           "\"unable to create temporary object directory\"); push with the app's Push or from your terminal, or add " +
           repository + " to the agent's folders to let its runs push there.";
  };
  const std::vector<Refusal> refusals = {{'N', bare + "/objects/tmp_objdir-incoming-a1", ""},
                                         {'N', bare + "/objects/tmp_objdir-incoming-b2", ""},
                                         {'N', checkout + "/.git/objects/tmp_objdir-incoming-c3", ""},
                                         {'N', disk + "/loose/objects/tmp_objdir-incoming-d4", ""},
                                         {'W', bare + "/objects/tmp_objdir-incoming-e5", ""}};
  EXPECT_EQ(refusal_notices(refusals, {"/home/u", {ws}, {}}), (std::vector<std::string>{told(bare), told(checkout)}));
  EXPECT_EQ(refusal_notices(refusals, {"/home/u", {ws, checkout}, {}}), (std::vector<std::string>{told(bare)}));
}

}  // namespace
}  // namespace pellakin::sandbox
