#pragma once
// The real-repository helpers this module's tests use, by their short names.
#include <filesystem>

#include "engine/testing/git_repo.hpp"

namespace pellakin::coding_git {

namespace stdfs = std::filesystem;
using pellakin::testing::git;
using pellakin::testing::make_owner_repo;
using pellakin::testing::make_repo;
using pellakin::testing::put_file;

}  // namespace pellakin::coding_git
