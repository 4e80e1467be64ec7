#pragma once
// Set-group-id on folders. The program's system-call filter sees only a mode, never what it is
// set on, so it hands every set-group-id change (without set-user-id) of chmod, fchmod, fchmodat
// and fchmodat2 to the namespace's first process instead of refusing it. That process, with the
// program's own ids and no capability, makes the change itself on the folder the program named,
// and refuses it on anything else: new files take a folder's group, while a set-group-id file
// would run with it.

namespace pellakin::sandbox_exec {

// Sends the filter's listener (or, for -1, word that there is none) over `channel`, from the
// program's process to the first process.
void hand_over_listener(int channel, int listener);
// The listener sent over `channel`, or -1 when none came (no user notification here, or the
// program's process ended first).
int take_listener(int channel);

// Answers one waiting mode change of a filtered process, read from `listener` once it is
// readable; a change it cannot carry out safely is refused with EPERM, never let through.
void answer_mode_change(int listener);

}  // namespace pellakin::sandbox_exec
