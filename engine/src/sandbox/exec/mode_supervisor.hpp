#pragma once
// The calls the program's system-call filter hands to the namespace's first process, which
// answers them with the program's own ids and no capability, on the file it found itself for the
// caller (caller_paths.hpp). Set-group-id on folders: the filter sees only a mode, never what it
// is set on, so it hands every set-group-id change (without set-user-id) of chmod, fchmod,
// fchmodat and fchmodat2 up instead of refusing it; the change is made on a folder and refused on
// anything else (new files take a folder's group, while a set-group-id file would run with it).
// Set-user-id changes come up too, only to be refused and recorded (refused_writes.hpp).
// Writes that could reach a file's other names or git's objects, and changes of a file's owner,
// times and attributes that could (second_names.hpp, metadata_calls.hpp); where a hidden file's
// cover can go with its file, the opens that may read and the links (hidden_files.hpp).

namespace pellakin::sandbox_exec {

// Sends the filter's listener (or, for -1, word that there is none) over `channel`, from the
// program's process to the first process.
void hand_over_listener(int channel, int listener);
// The listener sent over `channel`, or -1 when none came (no user notification here, or the
// program's process ended first).
int take_listener(int channel);

// Answers one waiting call of a filtered process, read from `listener` once it is readable; a
// call it cannot carry out safely is refused, never let through.
void answer_call(int listener);

}  // namespace pellakin::sandbox_exec
