#include "desktop/src/upload/upload_queue.hpp"

#include <chrono>

#include "base/core/random.hpp"
#include "base/json/json_fields.hpp"
#include "base/record/record_fields.hpp"
#include "base/text/utf8.hpp"
#include "desktop/src/log/log.hpp"
#include "desktop/src/store/load_or_default.hpp"
#include "base/core/clock.hpp"

namespace pellakin::desktop {
namespace {

constexpr std::string_view kQueueLog = "corvessa_desktop_lib::queue";

uint64_t queue_now_ms() { return static_cast<uint64_t>(now_unix_ms()); }

Result<ItemKind> read_kind(const Json& v) {
  std::string word;
  if (auto r = json::fields::read_text(v, word); !r) return std::unexpected(r.error());
  auto k = item_kind_from(word);
  if (!k) return failf("unknown variant `{}`, expected one of `task`, `note`, `contact`, `link`, `voice`, `recording`", word);
  return *k;
}
Json kind_json(const Item& item) { return item_kind_word(item.kind); }

Result<ItemStatus> read_status(const Json& v) {
  std::string word;
  if (auto r = json::fields::read_text(v, word); !r) return std::unexpected(r.error());
  if (word == "queued") return ItemStatus::queued;
  if (word == "failed") return ItemStatus::failed;
  return failf("unknown variant `{}`, expected `queued` or `failed`", word);
}
Json status_json(const Item& item) { return item.status == ItemStatus::queued ? "queued" : "failed"; }

// A stored item; the account is left out when there is none.
constexpr record::Field<Item> item_fields[] = {
    record::Field<Item>{"id", &Item::id}.must(),
    record::Field<Item>{"kind", &kind_json}.read_with(record::reads<&Item::kind, read_kind>).must(),
    record::Field<Item>{"payload", &Item::payload}.must(),
    record::Field<Item>{"created_at", &Item::created_at}.must(),
    record::Field<Item>{"attempts", &Item::attempts}.must(),
    record::Field<Item>{"next_attempt_at", &Item::next_attempt_at}.must(),
    {"last_error", &Item::last_error},
    record::Field<Item>{"status", &status_json}.read_with(record::reads<&Item::status, read_status>).must(),
    record::Field<Item>{"account", &Item::account}.or_left_out(),
};

// The file: {"items": [...]}, or the array of that one value.
struct QueueFile {
  std::vector<Item> items;
};
Json items_json(const QueueFile& q) { return record::list_to_json<Item>(q.items, item_fields); }
Result<std::vector<Item>> read_items(const Json& v) {
  return record::read_records<Item>("Item", v, item_fields, json::fields::ArrayForm::trailing_defaults);
}
constexpr record::Field<QueueFile> queue_fields[] = {
    record::Field<QueueFile>{"items", &items_json}.read_with(record::reads<&QueueFile::items, read_items>).must(),
};

std::string item_summary(const Json& payload) {
  std::string text;
  bool found = false;
  if (payload.is_object()) {
    auto body = payload.find("body");
    if (body != payload.end() && body->is_object()) {
      for (const char* key : {"title", "content", "destination_url", "email", "name", "transcript"}) {
        auto it = body->find(key);
        if (it != body->end() && it->is_string()) {
          text = it->get<std::string>();
          found = true;
          break;
        }
      }
    }
    if (!found && payload.contains("recording_id")) return "Voice note (audio)";
  }
  if (!found) return "(item)";
  if (text::char_count(text) <= 80) return text;
  return std::string(text::first_chars(text, 80)) + "\u2026";
}

}  // namespace

std::optional<ItemKind> item_kind_from(std::string_view word) {
  for (int i = 0; i < 6; ++i)
    if (item_kind_word(static_cast<ItemKind>(i)) == word) return static_cast<ItemKind>(i);
  return std::nullopt;
}

QueueAsideNotice queue_aside_notice(std::string_view bytes, const std::filesystem::path& aside) {
  QueueAsideNotice notice{"Upload queue could not be read", ""};
  auto parsed = json::parse(bytes);
  const Json* items = parsed && parsed->is_object() && parsed->contains("items") ? &parsed->at("items") : nullptr;
  if (items && items->is_array())
    notice.body = fmt::format("It held {} {} not sent yet. The file is kept as {}.", items->size(),
                              items->size() == 1 ? "capture" : "captures", aside.string());
  else
    notice.body = fmt::format("Captures not sent yet may be in it. The file is kept as {}.", aside.string());
  return notice;
}

Status read_queue(const Json& value, std::vector<Item>& out) {
  QueueFile file;
  if (auto r = record::json_reader<QueueFile>("Queue", file, queue_fields, json::fields::ArrayForm::trailing_defaults)
                   .read(value);
      !r)
    return r;
  out = std::move(file.items);
  return {};
}

std::string queue_file_text(const std::vector<Item>& items) {
  return json::write_pretty(record::to_json<QueueFile>(QueueFile{items}, queue_fields));
}

Status queue_save(const std::filesystem::path& file, const std::vector<Item>& items) {
  return save_state(file, queue_file_text(items), kQueueLog, "queue");
}

Result<std::string> queue_append(UploadQueue& queue, ItemKind kind, Json payload,
                                 const std::optional<std::string>& account) {
  std::lock_guard lock(queue.mutex);
  if (queue.items.size() >= kQueueLimit)
    return failf("The queue is full ({} items). Discard some from the tray first.", kQueueLimit);
  Item item;
  item.id = uuid_v4();
  item.kind = kind;
  item.payload = std::move(payload);
  item.created_at = queue_now_ms();
  item.account = account;
  queue.items.push_back(std::move(item));
  // An item the file does not hold would be gone at the next start: it is not queued at all.
  if (auto saved = queue_save(queue.file, queue.items); !saved) {
    queue.items.pop_back();
    return std::unexpected(saved.error());
  }
  return queue.items.back().id;
}

Status queue_retry_item(UploadQueue& queue, const std::string& id) {
  std::lock_guard lock(queue.mutex);
  const auto before = queue.items;
  for (auto& item : queue.items) {
    if (item.id != id) continue;
    item.status = ItemStatus::queued;
    item.next_attempt_at = 0;
    item.attempts = 0;
    break;
  }
  auto saved = queue_save(queue.file, queue.items);
  if (!saved) queue.items = before;
  return saved;
}

Status queue_discard_item(UploadQueue& queue, const std::string& id,
                          const std::function<void(const std::string&)>& remove_recording) {
  std::optional<std::string> recording;
  {
    std::lock_guard lock(queue.mutex);
    const auto before = queue.items;
    for (const auto& item : queue.items) {
      if (item.id != id) continue;
      if (item.payload.is_object()) {
        auto it = item.payload.find("recording_id");
        if (it != item.payload.end() && it->is_string()) recording = it->get<std::string>();
      }
      break;
    }
    std::erase_if(queue.items, [&](const Item& item) { return item.id == id; });
    // Only once the file no longer names the item: a failed write keeps the item and its
    // recording, as the next start reads them back.
    auto saved = queue_save(queue.file, queue.items);
    if (!saved) {
      queue.items = before;
      return saved;
    }
    if (recording && remove_recording) remove_recording(*recording);
  }
  return {};
}

Json queue_status_view(UploadQueue& queue) {
  const uint64_t now = queue_now_ms();
  std::lock_guard lock(queue.mutex);
  std::size_t failed = 0;
  Json items = Json::array();
  for (const auto& item : queue.items) {
    if (item.status == ItemStatus::failed) ++failed;
    Json row = Json::object();
    row["id"] = item.id;
    row["kind"] = item_kind_word(item.kind);
    row["summary"] = item_summary(item.payload);
    row["status"] = item.status == ItemStatus::queued ? "queued" : "failed";
    row["attempts"] = item.attempts;
    row["last_error"] = json::fields::value_or_null(item.last_error);
    // Held by its due time (a back-off, or a clock set back while the program was closed): the
    // user may try it now rather than wait.
    row["waiting"] = item.status == ItemStatus::queued && item.next_attempt_at > now;
    items.push_back(std::move(row));
  }
  Json out = Json::object();
  out["queued"] = queue.items.size() - failed;
  out["failed"] = failed;
  out["items"] = std::move(items);
  return out;
}

void queue_mark_delivered(UploadQueue& queue, const std::string& id) {
  std::erase_if(queue.items, [&](const Item& item) { return item.id == id; });
  queue.delivered.push_back(id);
  while (queue.delivered.size() > kDeliveredKept) queue.delivered.pop_front();
}

Status check_payload_path(const Json& payload) {
  if (!payload.is_object()) return {};
  auto it = payload.find("path");
  if (it == payload.end()) return {};
  if (!it->is_string()) return fail("the item's path is not a text");
  const auto& path = it->get_ref<const std::string&>();
  bool bad = path.empty() || path.front() != '/' || path.find("..") != std::string::npos ||
             path.find_first_of("?#\\") != std::string::npos;
  for (unsigned char c : path) bad = bad || c < 0x20 || c == 0x7f;
  if (bad) return failf("The item's path {} is not a service path", json::write(*it));
  return {};
}

}  // namespace pellakin::desktop
