#include "desktop/src/upload/upload_queue.hpp"

#include <chrono>

#include "base/core/random.hpp"
#include "base/json/json_fields.hpp"
#include "base/text/utf8.hpp"
#include "desktop/src/log/log.hpp"
#include "desktop/src/store/load_or_default.hpp"
#include "base/core/clock.hpp"

namespace pellakin::desktop {
namespace {

constexpr std::string_view kQueueLog = "corvessa_desktop_lib::queue";

uint64_t queue_now_ms() { return static_cast<uint64_t>(now_unix_ms()); }

Status read_item(const Json& v, Item& item) {
  auto kind = [&](const Json& x) -> Status {
    std::string word;
    if (auto r = json::fields::read_text(x, word); !r) return r;
    auto k = item_kind_from(word);
    if (!k) return failf("unknown variant `{}`, expected one of `task`, `note`, `contact`, `link`, `voice`, `recording`", word);
    item.kind = *k;
    return {};
  };
  auto status = [&](const Json& x) -> Status {
    std::string word;
    if (auto r = json::fields::read_text(x, word); !r) return r;
    if (word == "queued") item.status = ItemStatus::queued;
    else if (word == "failed") item.status = ItemStatus::failed;
    else return failf("unknown variant `{}`, expected `queued` or `failed`", word);
    return {};
  };
  return json::fields::StructReader("Item", json::fields::ArrayForm::trailing_defaults)
      .required("id", [&](const Json& x) { return json::fields::read_text(x, item.id); })
      .required("kind", kind)
      .required("payload", [&](const Json& x) -> Status {
        item.payload = x;
        return {};
      })
      .required("created_at", [&](const Json& x) { return json::fields::read_u64(x, item.created_at); })
      .required("attempts", [&](const Json& x) { return json::fields::read_u32(x, item.attempts); })
      .required("next_attempt_at", [&](const Json& x) { return json::fields::read_u64(x, item.next_attempt_at); })
      .optional("last_error", [&](const Json& x) { return json::fields::read_opt_text(x, item.last_error); })
      .required("status", status)
      .optional("account", [&](const Json& x) { return json::fields::read_opt_text(x, item.account); })
      .read(v);
}

Json item_json(const Item& item) {
  Json out = Json::object();
  out["id"] = item.id;
  out["kind"] = item_kind_word(item.kind);
  out["payload"] = item.payload;
  out["created_at"] = item.created_at;
  out["attempts"] = item.attempts;
  out["next_attempt_at"] = item.next_attempt_at;
  out["last_error"] = json::fields::value_or_null(item.last_error);
  out["status"] = item.status == ItemStatus::queued ? "queued" : "failed";
  if (item.account) out["account"] = *item.account;
  return out;
}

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
  return json::fields::StructReader("Queue", json::fields::ArrayForm::trailing_defaults)
      .required("items", [&](const Json& v) { return json::fields::read_list<Item>(v, out, read_item); })
      .read(value);
}

std::string queue_file_text(const std::vector<Item>& items) {
  Json list = Json::array();
  for (const auto& item : items) list.push_back(item_json(item));
  Json out = Json::object();
  out["items"] = std::move(list);
  return json::write_pretty(out);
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
