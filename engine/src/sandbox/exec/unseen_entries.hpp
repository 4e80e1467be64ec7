#pragma once
// Folders the walls shut (MountPlan::shut_folders): outside a layer, where a secret's name the
// host lacks at the start would be and the run may add nothing, the program reads no entry made
// after its start (the host's `gh auth login`, a first ~/.netrc), nor anything below one. In the
// program's own process a Landlock layer lets it read files only beneath each entry that was
// there at the start, of those folders and of every folder above them (the folders themselves
// and their later entries get no rule); the first process, where it opens files for the program
// (second_names.hpp), refuses the same by looking at each folder's entries itself. A file the
// host puts under such an entry's name later (a `git config --global` writes ~/.gitconfig anew)
// is unseen too until the next run.
#include <string>
#include <vector>

namespace pellakin::sandbox_exec {

// The first process's own, before the program's process starts (its /proc mounted): the folders
// and the entries each had.
void keep_shut_folders(const std::vector<std::string>& folders);
// Whether any folder is shut.
bool walls_shut_folders();
// In the program's own process, before the filter: the Landlock layer. Returns what the kernel
// lacks (said as the program starts), or empty.
std::string shut_new_entries();
// Whether the file `object` (any descriptor) lies in an entry of a shut folder, or of a folder
// above one, made after the start.
bool made_after_the_start(int object);

}  // namespace pellakin::sandbox_exec
