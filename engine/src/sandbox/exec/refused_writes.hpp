#pragma once
// What the walls refused the run, kept for the engine to tell after the turn: a write, a new
// file, a removal or a rename that met a mount holding the path read-only or in place (EROFS,
// EBUSY), which the run itself only reads as "Read-only file system" or "Device or resource
// busy" (git's `config` set by an install script, a start file of a home that is the workspace);
// and each write of a file of several names that got a copy of its own, which the run reads as
// done though the file's other names kept what they held.
// The journal is a file of the engine's that this program opens before anything is mounted
// (`-J PATH`) and that no process of the run holds; the first process, which carries out the
// run's writes of what exists (second_names.hpp), appends to it, and so does the engine where it
// ends what a kept program's run left running (`sandbox::note_left_running`), each record under an
// exclusive `flock` of the journal, which the engine takes too while it reads and empties it. A record is a line
// "<kind> <path bytes> <content bytes>\n" and then the path and the content: for a rename onto a
// git configuration file, what the file renamed there held (the configuration the run tried).
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pellakin::sandbox_exec {

// `own_sandbox`: a program of the run that tried to make a sandbox of its own (bwrap, podman,
// `unshare -r`, a browser's), which the walls do not let work; its path is the program's.
// `copied`: a write at a file of several names, carried out on a copy of its own there.
// `left_running`: what the program left running at its end, which ended with the walls
// (left_running.hpp); no path, its content each process's number in the walls, start (clock
// ticks after boot) and name, each ended by a NUL: the engine, which may have ended some of them
// itself, counts each once.
enum class Refused : char {
  write = 'W',
  made = 'N',
  removed = 'U',
  renamed = 'R',
  own_sandbox = 'S',
  copied = 'C',
  hidden_read = 'H',  // the run opened a hidden file (cover_reads.hpp)
  left_running = 'L',
  // The ports of the user's servers that the walls could not keep from the run's binds (no
  // listener for its calls, socket_binds.hpp); no path, its content the ports, each ended by a NUL.
  unkept_ports = 'P',
  // A pack given the user's git folder (its path) whose check against its index took too long
  // (object_names.hpp).
  pack_unchecked = 'K',
  // A change of a file's owner to an id the walls' user namespace has none for, asked by a root
  // run (only root is mapped there): the kernel's "Invalid argument" names no why.
  owner_kept = 'O',
  // A set-user-id bit, or a set-group-id bit on what is no folder, that the run asked a mode
  // change for (root's `tar -xp`, `chmod u+s`): refused, the file keeps the mode it had.
  set_id_kept = 'M',
  // A write or change of a file of several names whose copy its folder could not take (one its
  // owner may not write, 0555): refused, though outside the walls it would have been made.
  copy_unplaced = 'D',
  // The first process's answer to the engine's look at the journal (a read-only open, closed):
  // what the run opened before the look is recorded ahead of it (cover_reads.hpp). No path; its
  // content the process id of the walls' keeper (the engine's child).
  looked = 'Y',
};

// Opens the journal to append to; one that cannot be opened records nothing (the run still runs).
void open_refusal_journal(const std::string& path);

// Whether a journal is open: the engine's steps, which tell nothing, have none.
bool refusal_journal_open();

// Watches, on the inotify instance `inotify`, the journal's read-only opens as they close (the
// engine's looks); the watch's descriptor, or -1.
int watch_journal_looks(int inotify);

// Records the answer to one of the engine's looks.
void note_looked();

// Whether a call's `error` is the walls' answer (EROFS, EBUSY), the one kind recorded.
bool is_walls_refusal(int error);

// Records the refusal of a write, new file or removal at `path` with `error`, where a journal is
// open.
void note_refusal(Refused kind, int error, const std::string& path);

// Records what the walls did of their own, where a journal is open: `own_sandbox`, the program
// `path` tried to make a sandbox of its own; `copied`, a write at `path`, a file with another
// name, got a copy of its own there (its other names keep what they held); `owner_kept`, a root
// run's change of the owner of `path` to an id its walls have none for; `set_id_kept`, a set-id
// bit refused on `path`; `copy_unplaced`, a write at `path` refused where its copy had no room.
void note_kept(Refused kind, const std::string& path);

// A process still running at the program's end.
struct LeftProcess {
  pid_t pid = 0;
  unsigned long long start = 0;
  std::string name;
};

// Records the processes still running at the program's end, if any.
void note_still_running(const std::vector<LeftProcess>& left);

// Records that the walls refuse no bind at `ports` (the run's calls have no listener), if any.
void note_unkept_ports(const std::vector<uint16_t>& ports);

// Records the refusal of a rename of `from_name` in the folder `from_folder` onto `to_path`; what
// the moved file holds is recorded with it where `to_path` names a git configuration file.
void note_refused_rename(int error, const std::string& to_path, int from_folder, const std::string& from_name);

}  // namespace pellakin::sandbox_exec
