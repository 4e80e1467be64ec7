#pragma once
// Which upper folder a start's overlay over a layer writes in. Two overlays on one upper folder
// see each other's writes in a way the kernel leaves undefined: a run's write fails (ESTALE, or
// EEXIST where the other made or copied up the name first) and is lost. So one start at a time
// holds the layer's `upper` (its lock file `upper.lock`, held while its keeper or first process
// lives); a start that finds it held (two threads of one agent, a run and a hook of its agent)
// writes an upper of its own, `work/own-<start>-<keeper's pid>-<random>/upper`, laid over the
// layer's upper and over the own uppers of such runs ended since, newest first, so that it sees
// what they left. The next start that holds the layer's upper while no such run goes (each holds
// `own-uppers.lock` shared) first lays every ended run's own upper over the layer's, in the order
// they started: where two runs wrote one name, the later start's file or removal holds, whole.
// The folders and their order are upper_folders.hpp's, which the engine's readers of the layer
// use too.
//
// While one start holds the layer's upper, every start beside it lays all the ended ones again,
// and only the end of that long one lets them be laid over `upper`. An overlay takes its layers
// in one page of options, which 250 of them overflow; the kernel then makes none and the start
// would share the layer's upper after all. An ended start that wrote nothing there (most of the
// engine's own steps of the agent) left an empty upper, which is not laid nor counted. A start
// that would lay more than kMostPendingUppers is refused instead: laying some over `upper` while
// it is another start's, or over each other while later runs see them, would change what those
// runs see below them, and leaving some out would show this run an older layer, whose names it
// could then overwrite whole.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pellakin::sandbox_exec {

struct LayerUpper {
  int upper = -1, work = -1;  // the overlay's upper and work folders
  // An upper of its own: the layer's upper, seen below it through a read-only overlay of its own
  // (a lower folder may not lie in another lower folder, as the layer's upper lies in the home),
  // that overlay's work folder, and the ended runs' own uppers above that, newest first.
  int layer = -1, below_work = -1;
  std::vector<int> ended;
  std::string work_name;  // this start's folder in `work`, removed where no overlay is made
  // Where the start is refused (kMostPendingUppers): how many ended runs' uppers wait.
  std::size_t pending = 0;
};

inline constexpr std::size_t kMostPendingUppers = 100;
// The words of that refusal the engine tells its own steps' refusals by.
inline constexpr std::string_view kBesideTheGoingRun = "cannot start beside the agent's run that is going";

// This start's upper folder in the layer whose folder `tree` holds, `works` its `work` folder and
// `lower` the user's folder below it (all open): the work folders of ended starts removed first.
// Folders it could not make are -1.
LayerUpper take_layer_upper(int tree, int works, int lower);

// Where an upper of its own cannot be mounted (a home on a stacked file system already): this
// start writes the layer's upper after all, as another start does, in a work folder of its own.
void share_layer_upper(LayerUpper& l, int works);

void close_layer_upper(LayerUpper& l);

// Removes the folder and all in it, links removed, never followed: the kernel leaves its own
// folder in a work folder with mode 0.
void remove_work_folder(int parent, const char* name);

}  // namespace pellakin::sandbox_exec
