#pragma once
// The files the walls hide by a cover over the host's file itself (outside the home's layer: a
// home that is the workspace, a store file inside a root). The kernel takes such a cover away in
// every namespace once the host replaces the file (git's credential store, npm and gh write
// theirs anew at every change), and the run would read the new file. So where there is one, the
// filter hands every open that names a file up too (exec/confine.cpp), and link, and the first
// process refuses what a hidden name names: by the file itself (its device and inode, looked up
// at the name before and after each answer), so a second name or a descriptor the run kept of
// one is refused as the name is. A read gets an empty file, as the cover shows; a write,
// truncate, change of what it shows or link is refused as the cover refuses it.
#include <string>
#include <vector>

namespace pellakin::sandbox_exec {

// The first process's own: set once before the program starts (`paths` canonical). `missing`:
// hidden names the host lacked at the start, which the run may make nothing at; a file the host
// makes at one or below one (a first ~/.netrc, ~/.config/gh/hosts.yml) is hidden by its path.
void keep_hidden_files(const std::vector<std::string>& paths, const std::vector<std::string>& missing);
// Whether the walls hide any file so.
bool walls_hide_files();
// Looks at what each hidden name names now: done before an answer finds the caller's file.
void look_at_hidden_names();
// Whether the file `object` (any descriptor) is what a hidden name names now or named at any look,
// or the host's draft of one (a name beside it that adds to it after a ".": git's ".lock").
bool is_hidden_file(int object);
// The read-only file the cover of the hidden file `object` shows (empty, or a registry login's
// stand-in), opened as `flags` ask, or -errno.
int empty_stand_in(int flags, int object);

}  // namespace pellakin::sandbox_exec
