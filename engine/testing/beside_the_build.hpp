#pragma once
// A folder beside the engine's build: the walls of a run show it (they show the engine's own
// install read-only) and let no run write it, as a disk of the user's outside the home and the
// machine's temporary folders (/srv, a mounted backup disk) is.
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "engine/testing/engine_process.hpp"

namespace pellakin::testing {

struct BesideTheBuild {
  std::filesystem::path path;  // empty where none could be made
  BesideTheBuild() {
    std::string pattern = (std::filesystem::path(engine_bin()).parent_path() / "pk-disk-XXXXXX").string();
    if (::mkdtemp(pattern.data())) path = pattern;
  }
  ~BesideTheBuild() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
  BesideTheBuild(const BesideTheBuild&) = delete;
  BesideTheBuild& operator=(const BesideTheBuild&) = delete;
};

}  // namespace pellakin::testing
