#pragma once
// Finding the user's code projects: git repositories a few levels below the scan roots, each
// keyed by its GitHub or Dokku remote or by its folder name. Reads files only; the tracker
// thread writes what it finds.
#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/time/project_key.hpp"
#include "desktop/src/tracker/tracker_handle.hpp"

namespace pellakin::desktop::tracker {

struct ProjectScanInput {
  TrackerSender sender;
  std::string home;
  bool documents_consent = false;
  std::vector<std::string> scan_roots;
  std::shared_ptr<std::atomic<bool>> running;
};

// The body of the "time-scan" thread: one ScanResults message, then the running flag cleared.
void project_scan(const ProjectScanInput& input);

// The repositories under the roots that may be looked into, in the order found.
std::vector<ScannedRepo> scan_project_folders(std::string_view home, bool documents_consent,
                                              const std::vector<std::string>& scan_roots);

// The host aliases of an SSH configuration text; aliases with "*" are left out, a later block wins.
time::SshHostTable parse_ssh_config(std::string_view text);

}  // namespace pellakin::desktop::tracker
