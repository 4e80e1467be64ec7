#include "engine/src/voice/active_downloads.hpp"

#include <map>
#include <mutex>

#include "base/process/process.hpp"

namespace pellakin::voice {
namespace {

struct DownloadTable {
  std::mutex mutex;
  std::map<const core::Core*, ActiveDownload> entries;
  std::map<std::pair<const core::Core*, std::string>, std::string, std::less<>> failures;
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
  if (!t.entries.emplace(&core, entry).second) return false;
  t.failures.erase({&core, entry.item_id});
  return true;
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

void note_download_failure(const core::Core& core, std::string_view item_id, std::string why) {
  auto& t = download_table();
  std::lock_guard lock(t.mutex);
  t.failures[{&core, std::string(item_id)}] = std::move(why);
}

std::optional<std::string> download_failure(const core::Core& core, std::string_view item_id) {
  auto& t = download_table();
  std::lock_guard lock(t.mutex);
  auto it = t.failures.find(std::pair{&core, std::string(item_id)});
  if (it == t.failures.end()) return std::nullopt;
  return it->second;
}

}  // namespace pellakin::voice
