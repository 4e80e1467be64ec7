#include "engine/src/voice/active_downloads.hpp"

#include <map>
#include <mutex>

#include "base/process/process.hpp"

namespace pellakin::voice {
namespace {

struct DownloadTable {
  std::mutex mutex;
  std::map<const core::Core*, ActiveDownload> entries;
};

DownloadTable& download_table() {
  static DownloadTable table;
  return table;
}

void cancel_entry(ActiveDownload& entry) {
  entry.cancel->store(true);
  if (pid_t pid = entry.child_pid->load(); pid > 0) process::kill_process_group(pid);
}

}  // namespace

bool claim_download(const core::Core& core, const ActiveDownload& entry) {
  auto& t = download_table();
  std::lock_guard lock(t.mutex);
  return t.entries.emplace(&core, entry).second;
}

void release_download(const core::Core& core) {
  auto& t = download_table();
  std::lock_guard lock(t.mutex);
  t.entries.erase(&core);
}

std::optional<std::string> running_download(const core::Core& core) {
  auto& t = download_table();
  std::lock_guard lock(t.mutex);
  auto it = t.entries.find(&core);
  if (it == t.entries.end()) return std::nullopt;
  return it->second.item_id;
}

void cancel_download(const core::Core& core, std::string_view item_id) {
  auto& t = download_table();
  std::lock_guard lock(t.mutex);
  auto it = t.entries.find(&core);
  if (it != t.entries.end() && it->second.item_id == item_id) cancel_entry(it->second);
}

void cancel_any_download(const core::Core& core) {
  auto& t = download_table();
  std::lock_guard lock(t.mutex);
  auto it = t.entries.find(&core);
  if (it != t.entries.end()) cancel_entry(it->second);
}

}  // namespace pellakin::voice
