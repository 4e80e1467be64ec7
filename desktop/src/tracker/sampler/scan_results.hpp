#pragma once
// Writing what one project scan found: projects, their path and Dokku aliases, and the merge of
// a repository's Dokku projects into its GitHub project.
#include <vector>

#include "desktop/src/tracker/tracker_handle.hpp"

namespace pellakin::desktop::tracker {

struct TrackerEngine;

void store_scan_results(TrackerEngine& engine, const std::vector<ScannedRepo>& repos);

}  // namespace pellakin::desktop::tracker
