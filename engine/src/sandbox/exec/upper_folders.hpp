#pragma once
// The upper folders of one layer, as the sandbox program leaves them and the engine reads them.
// A start that finds the layer's `upper` held writes an upper of its own,
// `work/own-<start>-<keeper's pid>-<random>/upper` (layer_uppers.hpp); until a later start lays
// it over `upper`, what the agent's runs wrote there is the newest of these folders.
#include <string>
#include <string_view>
#include <vector>

namespace pellakin::sandbox_exec {

struct UpperFolder {
  std::string own;  // its folder in the layer's `work` ("own-…"), empty for the layer's `upper`
  // Its path below the layer's folder.
  std::string path() const;
  // The process id of the keeper of the start that wrote it; empty for the layer's `upper`.
  std::string_view keeper() const;
};

// Whether `name`, a folder in the layer's `work`, is an own upper's.
bool own_upper_folder(std::string_view name);

// The layer's upper folders, newest first: the own uppers in `works` (the layer's `work` folder,
// open), the latest start's first, then the layer's `upper` below them all. A start over them
// sees them so; laying them over `upper` goes the other way round.
std::vector<UpperFolder> layer_uppers_newest_first(int works);

// A start's work folder's name: its keeper's process id (so a later start tells whether the run
// is gone) and a random part.
std::string own_work_name();
// An own upper's folder name for a start now: the start's time first, so that names sort in the
// order of starts.
std::string own_upper_name();

// The names in the open folder, but "." and "..".
std::vector<std::string> names_in(int folder);

// Whether the overlay marked the folder as hiding everything below it (made again where it was
// removed). Its mark is the user's attribute in a user namespace, else the trusted one.
bool opaque(int folder);

}  // namespace pellakin::sandbox_exec
