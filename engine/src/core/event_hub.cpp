#include "engine/src/core/event_hub.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/core/random.hpp"

namespace pellakin::core {

namespace {
std::size_t charged_for(std::string_view name, std::size_t payload_bytes) { return name.size() + payload_bytes + 64; }
}  // namespace

std::size_t charged_event_size(std::string_view name, const Json& payload) {
  // Counted, not written: with no reader subscribed, the text is only made for a later replay.
  return charged_for(name, json_serialized_len(payload));
}

std::string event_payload_text(const Json& payload) {
  try {
    return json::write_sorted(payload);
  } catch (...) {
    return "null";
  }
}

// ---- broadcast ----

EventSubscription::EventSubscription(std::shared_ptr<EventBroadcast> broadcast) : broadcast_(std::move(broadcast)) {
  std::lock_guard lock(broadcast_->mutex_);
  position_ = broadcast_->sent_;
  broadcast_->subscribers_.push_back(this);
}

EventSubscription::~EventSubscription() {
  std::lock_guard lock(broadcast_->mutex_);
  auto& subs = broadcast_->subscribers_;
  subs.erase(std::remove(subs.begin(), subs.end(), this), subs.end());
}

std::optional<EventSubscription::Item> EventSubscription::try_recv() {
  std::lock_guard lock(broadcast_->mutex_);
  uint64_t sent = broadcast_->sent_;
  uint64_t oldest = sent > EventBroadcast::slots ? sent - EventBroadcast::slots : 0;
  if (position_ < oldest) {
    Lagged lag{oldest - position_};
    position_ = oldest;
    return lag;
  }
  if (position_ < sent) return broadcast_->ring_[position_++ % EventBroadcast::slots];
  return std::nullopt;
}

bool EventSubscription::has_item() {
  std::lock_guard lock(broadcast_->mutex_);
  return position_ < broadcast_->sent_;  // a lag counts: it is behind what was sent
}

rt::Task<EventSubscription::Item> EventSubscription::recv() {
  for (;;) {
    if (auto item = try_recv()) co_return *item;
    co_await notify_.async_wait();
  }
}

rt::Task<void> EventSubscription::wait_ready() {
  while (!has_item()) co_await notify_.async_wait();
}

void EventBroadcast::send(uint64_t sequence) {
  std::lock_guard lock(mutex_);
  if (subscribers_.empty()) return;
  ring_[sent_ % slots] = sequence;
  ++sent_;
  for (auto* s : subscribers_) s->notify_.notify_one();
}

bool EventBroadcast::has_subscribers() {
  std::lock_guard lock(mutex_);
  return !subscribers_.empty();
}

// test counter
std::size_t EventBroadcast::subscriber_count() {
  std::lock_guard lock(mutex_);
  return subscribers_.size();
}

// ---- hub ----

EventHub::EventHub() : instance_id_(uuid_v4()), broadcast_(std::make_shared<EventBroadcast>()) {}

std::string EventHub::instance_id_simple() const {
  std::string out;
  out.reserve(32);
  for (char c : instance_id_) {
    if (c != '-') out.push_back(c);
  }
  return out;
}

void EventHub::publish(std::string_view name, Json payload) {
  // Measured (or written, for live readers) and built before the lock; only the number is given
  // under it.
  std::optional<std::string> text;
  if (broadcast_->has_subscribers()) text = event_payload_text(payload);
  std::size_t charged = text ? charged_for(name, text->size()) : charged_event_size(name, payload);
  auto record =
      std::make_shared<EventRecord>(EventRecord{0, std::string(name), std::move(payload), std::move(text)});

  std::deque<Slot> removed;
  EventRecordPtr old_slot;
  {
    std::lock_guard lock(mutex_);
    record->sequence = next_sequence_++;
    uint64_t sequence = record->sequence;
    if (charged > max_bytes) {
      removed.swap(buffer_);
      total_ = 0;
      old_slot = std::exchange(oversized_, broadcast_->has_subscribers() ? EventRecordPtr(record) : nullptr);
    } else {
      buffer_.push_back(Slot{record, charged});
      total_ += charged;
      while (buffer_.size() >= 2 && (buffer_.size() > max_count || total_ > max_bytes)) {
        total_ -= buffer_.front().charged;
        removed.push_back(std::move(buffer_.front()));
        buffer_.pop_front();
      }
      if (!removed.empty()) old_slot = std::exchange(oversized_, nullptr);
    }
    broadcast_->send(sequence);
  }
  // `removed` and `old_slot` are dropped here, outside the lock.
}

uint64_t EventHub::last_sequence() const {
  std::lock_guard lock(mutex_);
  return next_sequence_ - 1;
}

std::vector<EventRecordPtr> EventHub::records_after(uint64_t after) const {
  std::lock_guard lock(mutex_);
  std::vector<EventRecordPtr> out;
  // Sequence numbers grow along the buffer, so the first record above `after` is found by search.
  auto it = std::upper_bound(buffer_.begin(), buffer_.end(), after,
                             [](uint64_t v, const Slot& s) { return v < s.record->sequence; });
  out.reserve(static_cast<std::size_t>(buffer_.end() - it));
  for (; it != buffer_.end(); ++it) out.push_back(it->record);
  return out;
}

EventRecordPtr EventHub::find(uint64_t sequence) const {
  std::lock_guard lock(mutex_);
  // The buffer holds consecutive numbers (an oversized event empties it), so a number's place
  // is its distance from the first; the search stays for safety.
  if (!buffer_.empty()) {
    const uint64_t first = buffer_.front().record->sequence;
    if (sequence >= first && sequence - first < buffer_.size()) {
      const Slot& slot = buffer_[static_cast<std::size_t>(sequence - first)];
      if (slot.record->sequence == sequence) return slot.record;
    }
  }
  auto it = std::lower_bound(buffer_.begin(), buffer_.end(), sequence,
                             [](const Slot& s, uint64_t v) { return s.record->sequence < v; });
  if (it != buffer_.end() && it->record->sequence == sequence) return it->record;
  if (oversized_ && oversized_->sequence == sequence) return oversized_;
  return nullptr;
}

// test counter
EventRecordPtr EventHub::oversized() const {
  std::lock_guard lock(mutex_);
  return oversized_;
}

// test counter
std::size_t EventHub::buffered_count() const {
  std::lock_guard lock(mutex_);
  return buffer_.size();
}

// test counter
std::size_t EventHub::buffered_bytes() const {
  std::lock_guard lock(mutex_);
  return total_;
}

std::unique_ptr<EventSubscription> EventHub::subscribe(uint64_t* last_sequence) {
  std::lock_guard lock(mutex_);
  if (last_sequence) *last_sequence = next_sequence_ - 1;
  return std::make_unique<EventSubscription>(broadcast_);
}

std::shared_ptr<EventHub> new_event_hub() { return std::make_shared<EventHub>(); }

}  // namespace pellakin::core
