#pragma once
// The upload queue: items for the service that must survive failures and restarts, kept in
// memory behind one lock and mirrored whole into queue.json after every change.
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "desktop/src/capture/quick_capture.hpp"
#include "base/core/wake_signal.hpp"

namespace pellakin::desktop {

using capture::ItemKind;
using capture::item_kind_word;
enum class ItemStatus { queued, failed };

std::optional<ItemKind> item_kind_from(std::string_view word);

// The notice a user gets when queue.json could not be read and was moved aside to `aside`: how
// many captures it held (where its text still says so) and where the file is.
struct QueueAsideNotice {
  std::string title;
  std::string body;
};
QueueAsideNotice queue_aside_notice(std::string_view bytes, const std::filesystem::path& aside);

struct Item {
  std::string id;
  ItemKind kind = ItemKind::task;
  Json payload;
  uint64_t created_at = 0;
  uint32_t attempts = 0;
  uint64_t next_attempt_at = 0;
  std::optional<std::string> last_error;
  ItemStatus status = ItemStatus::queued;
  std::optional<std::string> account;
};

inline constexpr std::size_t kQueueLimit = 500;

// queue.json: {"items": [...]}; "items" is required.
Status read_queue(const Json& value, std::vector<Item>& out);
std::string queue_file_text(const std::vector<Item>& items);

struct UploadQueue {
  std::mutex mutex;
  std::vector<Item> items;
  std::filesystem::path file;  // queue.json
  // The ids the service accepted last, newest at the back: a capture that waits on its item
  // tells a delivery from a discard by them.
  std::deque<std::string> delivered;
};

inline constexpr std::size_t kDeliveredKept = 64;
// Removes every item with `id` and remembers it as delivered (the caller holds the queue lock).
void queue_mark_delivered(UploadQueue& queue, const std::string& id);

// Writes queue.json from `items` (the caller holds the queue lock); a failure is logged and
// returned in the user's words.
Status queue_save(const std::filesystem::path& file, const std::vector<Item>& items);

// Appends a queued item tagged with `account` and saves; the new id, or the full-queue message,
// or the save's failure (nothing queued then).
Result<std::string> queue_append(UploadQueue& queue, ItemKind kind, Json payload, const std::optional<std::string>& account);
// Makes the item with `id` queued and due at once (last_error kept); saves either way. A failed
// save leaves the queue as the file holds it.
Status queue_retry_item(UploadQueue& queue, const std::string& id);
// Removes every item with `id` and saves; the recording folder id of the first one, if any,
// goes to `remove_recording` after the file no longer names it. A failed save keeps the items.
Status queue_discard_item(UploadQueue& queue, const std::string& id,
                          const std::function<void(const std::string&)>& remove_recording);
// The tray's view: counts and one summary per item.
Json queue_status_view(UploadQueue& queue);

// A payload whose path could turn the worker's request elsewhere; an error names it.
Status check_payload_path(const Json& payload);

}  // namespace pellakin::desktop
