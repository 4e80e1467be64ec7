#pragma once
// What the walls refused the run, kept for the engine to tell after the turn: a write, a new
// file, a removal or a rename that met a mount holding the path read-only or in place (EROFS,
// EBUSY), which the run itself only reads as "Read-only file system" or "Device or resource
// busy" (git's `config` set by an install script, a start file of a home that is the workspace).
// The journal is a file of the engine's that this program opens before anything is mounted
// (`-J PATH`) and that no process of the run holds; only the first process, which carries out the
// run's writes of what exists (second_names.hpp), appends to it. A record is a line
// "<kind> <path bytes> <content bytes>\n" and then the path and the content: for a rename onto a
// git configuration file, what the file renamed there held (the configuration the run tried).
#include <string>

namespace pellakin::sandbox_exec {

enum class Refused : char { write = 'W', made = 'N', removed = 'U', renamed = 'R' };

// Opens the journal to append to; one that cannot be opened records nothing (the run still runs).
void open_refusal_journal(const std::string& path);

// Records the refusal of a call at `path` with `error`, when it is the walls' (EROFS, EBUSY) and a
// journal is open; `content` (a descriptor of the file a rename moved, or -1) is recorded with it
// where the path names a git configuration file.
void note_refusal(Refused kind, int error, const std::string& path, int content = -1);

}  // namespace pellakin::sandbox_exec
