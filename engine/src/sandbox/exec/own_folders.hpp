#pragma once
// A folder of the run's own at a name the walls hide whole that the host lacks (kubectl makes
// ~/.kube/cache, gh its first ~/.config/gh): made in the layer and marked opaque there, so the
// overlay never looks below it into the host's folder, whether the host makes one during the run
// or before a later start (which covers it then). The engine never reads it.
#include <string>
#include <vector>

namespace pellakin::sandbox_exec {

// Where a stand-in's folder lies in the layer: the path below the layer's folder, the upper this
// start writes, those below it that the overlay shows (newest first), and the overlay's own
// attribute for an opaque folder.
struct OwnFolderPlace {
  std::string below_layer;
  int upper = -1;
  std::vector<int> lower_uppers;
  const char* mark = nullptr;
};

// Whether the folder at the place is one of the run's own: opaque in an upper holding it, with only
// folders above it in the newer ones.
bool own_folder_there(const OwnFolderPlace& place);

// Marks the folder at the place in this start's upper (made or copied up there through the
// overlay, which keeps its mode) opaque: true once done.
bool make_own_folder_there(const OwnFolderPlace& place);

}  // namespace pellakin::sandbox_exec
