#pragma once
// A protected folder's entries that are links: where one leads into a folder a run may write (a
// dotfiles repository as the workspace, GNU stow's layout), its target is held as the name is.
#include <string>
#include <vector>

namespace pellakin::sandbox {

struct HeldLinkTargets {
  std::vector<std::string> folders;  // held with everything below them
  std::vector<std::string> files;
};

// The canonical targets inside `roots` of the links found in `folders` (a few levels deep, a
// bounded number of entries; a folder that is itself a link is looked through).
HeldLinkTargets held_link_targets(const std::vector<std::string>& folders, const std::vector<std::string>& roots);

}  // namespace pellakin::sandbox
