#pragma once
// A pack the run names in the user's git folder is checked against its index once the index
// comes (second_names.hpp), and git names the index last; until then only its checksum is checked
// (the user's git may make a pack of that name meanwhile, keeping the file there as its own). git
// reads no pack without its index, and one that never gets it is litter. So each pack named
// there is remembered until its index is named beside it, and at the program's end whatever is
// still alone, as the run left it, is taken away.
#include <string>

namespace pellakin::sandbox_exec {

// The pack `name` ("pack-<hash>.pack") was given in the folder `folder` for the run.
void note_pack_named(int folder, const std::string& name);
// Its index ("pack-<hash>.idx") was given beside it: the pair is git's own.
void note_index_named(int folder, const std::string& name);
// Takes away each noted pack still at its name and without an index beside it.
void take_away_lone_packs();

}  // namespace pellakin::sandbox_exec
