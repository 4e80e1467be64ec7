#include "engine/src/run/learn_report_folders.hpp"

#include <mutex>
#include <set>

namespace pellakin::run {
namespace {

struct LearnReportFolders {
  std::mutex lock;
  std::set<std::string, std::less<>> folders;
};

LearnReportFolders& learn_report_folders() {
  static auto* folders = new LearnReportFolders();
  return *folders;
}

}  // namespace

void set_learn_reports_wanted(std::string_view data_dir, bool wanted) {
  auto& set = learn_report_folders();
  std::lock_guard hold(set.lock);
  if (wanted) {
    set.folders.emplace(data_dir);
  } else if (auto it = set.folders.find(data_dir); it != set.folders.end()) {
    set.folders.erase(it);
  }
}

bool learn_reports_wanted(std::string_view data_dir) {
  auto& set = learn_report_folders();
  std::lock_guard hold(set.lock);
  return set.folders.contains(data_dir);
}

}  // namespace pellakin::run
