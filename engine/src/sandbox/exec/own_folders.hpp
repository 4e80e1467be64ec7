#pragma once
// A folder of the run's own at a name the walls hide whole that the host lacks (kubectl makes
// ~/.kube/cache, gh its first ~/.config/gh): made in the layer and marked opaque there, so the
// overlay never looks below it into the host's folder, whether the host makes one during the run
// or before a later start (which covers it then). The engine never reads it.
//
// Such folders and the layer's other stand-ins are the walls' entries for a name they hide now:
// a later start whose walls no longer hide the name (a ~/.codex hidden from an agent's claude
// runs, its own to the agent's codex runs once the agent switches) must see the host's files
// there. So every such entry is named in the layer's record ("stand-ins", beside its upper, no
// run's to see), and a start that holds the layer's upper takes away, before it lays the overlay,
// each recorded entry its walls no longer make.
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/fs/fd.hpp"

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

// The layer's record of the walls' entries, each by its path below the layer's folder. Starts of
// one agent at once share it: each change is made under its lock.
class StandInRecord {
 public:
  StandInRecord() = default;
  // The record in the layer's folder `tree` (open while the record is used), made with its first
  // name; a start that cannot open it records nothing and takes nothing away. Held from before
  // the start takes the layer's upper until `let_go`: no start beside it takes an upper over the
  // layer's (nor relies on an entry there) before that one's unkept entries are gone.
  explicit StandInRecord(int tree);
  void let_go();
  // Names `below` in the record, once.
  void note(const std::string& below);
  // Before `let_go`, takes away from `upper` (the layer's upper, which this start holds) each
  // recorded entry that `kept` does not keep, where the walls' entry is still there as they left
  // it: an empty file of mode 0400 or folder of mode 0 goes, a folder of the run's own loses its
  // opaque mark, and goes too where the run wrote nothing in it (what it wrote there stays, over
  // the host's folder). The name then leaves the record, as it does where the run's own stands.
  void take_away_unkept(int upper, const std::function<bool(const std::string&)>& kept);

 private:
  std::set<std::string> read_locked() const;
  int tree_ = -1;
  UniqueFd fd_;
  bool held_ = false;
  std::set<std::string> noted_;
};

}  // namespace pellakin::sandbox_exec
