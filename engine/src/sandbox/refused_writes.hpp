#pragma once
// What the walls refused a run, told after its turn: the sandbox program records each write, new
// file, removal or rename that met a mount holding its path (exec/refused_writes.hpp) in a journal
// of the engine's, which the run can neither read nor write. The run itself only read "Read-only
// file system" or "Device or resource busy"; the user learns what did not happen and what they
// can do: a setting of a repository's configuration or the user's own (`~/.gitconfig`) the run
// tried (husky's `core.hooksPath`, `git config --global`), once per key and value, and the files of a home that is one of the agent's folders, by name.
// A write the walls carried out on a copy (a file of several names, hard links) is told too: the
// run read its write done, but the file's other names keep what they held.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellakin::sandbox {

// The journal of a run of the agent in `folder` (its workspace, a thread's worktree): one file for
// each, in the agent's own folder of the data folder (made 0700 with `make_folder`), so a kept
// program's next turn is read there again. Empty for an id that is no plain name.
std::string refusal_journal(const std::string& data_folder, const std::string& agent_id, const std::string& folder,
                            bool make_folder);

struct Refusal {
  char kind = 0;         // 'W' a write, 'N' a new file, 'U' a removal, 'R' a rename onto `path`,
                         // 'S' the program at `path` tried to make a sandbox of its own,
                         // 'C' a write that got a copy of its own (a file of several names),
                         // 'H' a hidden file the run opened
                         // 'L' programs the run left running, ended with its walls
                         // 'P' the ports of the user's servers its walls left open to it
                         // 'K' a pack of the user's git folder refused since its check ran
                         // past its bound
                         // 'O' a root run's change of a file's owner to a user its walls
                         // have no id for
                         // 'M' a set-id bit of a mode change the walls refused
                         // 'D' a write of a file of several names whose folder took no copy
                         // 'Y' the run's answer to a look (await_run_records), no path,
                         // the walls' process id as the engine's child
  std::string path;      // as the run's walls show it (the host's path for what the roots hold)
  std::string content;   // for a rename onto a git configuration file: what the run tried there;
                         // for 'L', each process's number in the walls, start and name,
                         // each ended by a NUL; for 'P', each port ended by a NUL
  bool operator==(const Refusal&) const = default;
};

// The journal's whole records, and the journal emptied, under the lock the sandbox program
// appends under.
std::vector<Refusal> take_refusals(const std::string& journal);

// For a program still running at its turn's end (a kept claude): waits until its walls recorded
// in the journal what the run opened before now, which they do as they answer this look, or the
// program (`program`, the engine's child) ended, or `limit` passed.
void await_run_records(const std::string& journal, int program, std::chrono::milliseconds limit);

// Where the run worked: the user's home and the agent's folders, canonical.
struct RefusalPlace {
  std::string home;
  std::vector<std::string> roots;
  // The folders the engine's and the user's shell's search paths name, canonical.
  std::vector<std::string> search_path;
  // The sign-in files the run was shown read-only (a codex run's auth.json), canonical.
  std::vector<std::string> shown_read_only;
};

// The chat's sentences for `refusals`: one for each key and value of a git configuration file (a
// git folder's, the user's own in the home) the walls held (a file the user may change) that the
// run's try would have set or removed, with the command that does it (one saying nothing was lost
// where the try changes no setting); then one naming a repository's exclude and attributes files
// the walls held; then one for each git folder whose upkeep files (commit graph, pack lists) the
// walls held, with `git gc` to run there; then one for each git folder whose list of other objects
// folders (alternates) the run tried to write; then one for each repository outside the roots that
// the run's push could not write (one the user may write), with the pushes the user can make; then
// one naming the programs that tried to make a sandbox of their own, with what to do; then one
// naming the folders of the search path the run tried to make; then one naming the files of the
// home the walls held, where the home lies in one of the roots, each with why; then one naming the
// files of several names the run wrote, each given a copy of its own; then one naming those it
// could not write, their folders taking no copy; then one naming the files a root run could not
// give another user; then one naming the files the run asked a set-id bit for; then, where the home is the agent's layer, one naming
// the credential files the run tried to write; then one naming the user's credential files of the
// home the run opened, of which it read nothing; last, one for the programs the run left running
// that ended with its walls.
std::vector<std::string> refusal_notices(const std::vector<Refusal>& refusals, const RefusalPlace& place);

// The chat's sentence for the ports of the user's own servers on this computer that the walls of
// a run could not keep from its binds (the kernel gave them no listener for its calls), from its
// 'P' records; nothing where there are none. Not among refusal_notices: it is told once.
std::optional<std::string> unkept_ports_notice(const std::vector<Refusal>& refusals);

// A process a run left running, told apart from a later one of the same number by its start.
struct LeftProgram {
  uint32_t pid = 0;    // as the run's walls number it
  uint64_t start = 0;  // clock ticks after boot
  std::string name;
  bool operator==(const LeftProgram&) const = default;
};

// Appends to the journal, under its lock, what the engine itself ended of what a run left
// running (a kept program's turn end): told with what the walls ended as the program ended, each
// process once.
void note_left_running(const std::string& journal, const std::vector<LeftProgram>& ended);

// "1 program <by> left running (vite)": `count` processes that `by` left, named by the first few
// of `names`, as they named themselves.
std::string programs_left_running(std::size_t count, const std::vector<std::string>& names, std::string_view by);

// The chat's sentence for `count` programs a run left running (the first few named by `names`,
// as the run chose them) that ended with its walls, with how the user keeps one running.
std::string left_running_notice(std::size_t count, const std::vector<std::string>& names);

}  // namespace pellakin::sandbox
