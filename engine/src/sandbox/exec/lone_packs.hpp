#pragma once
// A pack the run names in the user's git folder is checked against its index once the index
// comes (second_names.hpp), and git names the index last; a pack whose index never comes stays
// unchecked. git reads no pack without its index, but the user's own git, making a pack of that
// name later, keeps the file there as its own and indexes the run's bytes. So each pack named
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
