#pragma once
// Which hidden files of the home the run opened, kept for the engine to tell after the turn (a
// private registry's `npm install` failed on an empty ~/.npmrc, with nothing to say why). Each
// such cover is a file of its own on the covers' file system, watched by the first process for
// its first open (inotify: the kernel queues one event, no process is asked at the read); the
// program's end records the opened ones in the refusal journal (refused_writes.hpp). A kept
// program (a claude between turns) has not ended when its turn does: there the first process
// records them as they come, and answers each of the engine's looks at the journal once it
// recorded every open queued before the look, which the engine waits on (`await_run_records`).
#include <string>

namespace pellakin::sandbox_exec {

// Whether the cover of `path` (canonical), a name the rules hide by name (MountAction::secret),
// is watched: one below the home (`home`, canonical). Only the credential stores are told, so
// the desktop's and the engine's folders take none of the bound.
bool watches_cover(const std::string& path, const std::string& home);

// Set-up, as each watched cover is laid: its path and the cover's own file (`tree`, the detached
// mount), so that a name whose cover went meanwhile (the host replaced the file) is not watched:
// the host's own opens of the file would be told as the run's.
void note_watched_cover(const std::string& path, int tree);

// The first process's own, before the program starts: every watched cover's first open awaited.
void watch_cover_reads();

// The first process's own, while the program runs: what to wait on (-1: nothing), and, once it is
// readable, each cover opened since recorded once and each look at the journal answered.
int cover_reads_fd();
void note_cover_reads_so_far();

// The first process's own, once the program ended: the same, and the watch ends.
void note_cover_reads();

}  // namespace pellakin::sandbox_exec
