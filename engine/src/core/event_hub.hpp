#pragma once
// The serve host's event hub: every published event gets the next sequence number and is kept
// in a bounded replay buffer (newest 2,000 events, at most 16 MiB by its own charge), and its
// number goes out on a broadcast that live readers subscribe to. A single event larger than the
// whole budget empties the buffer and stays only in the oversized slot, and only while someone
// is subscribed to read it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/json.hpp"
#include "engine/src/core/notify.hpp"

namespace pellakin::core {

// One published event; immutable once published and shared between the buffer and readers.
struct EventRecord {
  uint64_t sequence = 0;
  std::string name;
  Json payload;
  // The payload as readers send it (keys sorted), written once at publication when someone was
  // subscribed to read it, so that no reader writes it again.
  std::optional<std::string> text;
};
using EventRecordPtr = std::shared_ptr<const EventRecord>;

// Bytes an event is charged: its name, its payload as compact JSON, and 64.
std::size_t charged_event_size(std::string_view name, const Json& payload);

// The payload as readers send it: compact, keys sorted; "null" for one that cannot be written.
std::string event_payload_text(const Json& payload);

class EventBroadcast;

// A live reader's view of the broadcast: sequence numbers in publication order. A reader that
// falls more than 1,024 numbers behind is told how many it lost and goes on from the oldest kept.
class EventSubscription {
 public:
  struct Lagged {
    uint64_t skipped = 0;
  };
  using Item = std::variant<uint64_t, Lagged>;

  explicit EventSubscription(std::shared_ptr<EventBroadcast> broadcast);
  EventSubscription(const EventSubscription&) = delete;
  EventSubscription& operator=(const EventSubscription&) = delete;
  ~EventSubscription();

  // The next item without waiting, or nothing when the reader is up to date.
  std::optional<Item> try_recv();
  // Waits for the next item; cancellable (operation_aborted is thrown as with any awaitable).
  // Not for a race: an item it takes as another branch wins goes with the lost branch.
  rt::Task<Item> recv();
  // Completes once an item waits (then taken with try_recv), taking nothing: safe to race.
  rt::Task<void> wait_ready();

 private:
  friend class EventBroadcast;
  bool has_item();
  std::shared_ptr<EventBroadcast> broadcast_;
  uint64_t position_ = 0;  // count of numbers sent before the next one this reader takes
  Notify notify_;
};

// The broadcast channel of sequence numbers: keeps the last 1,024 for readers behind.
class EventBroadcast {
 public:
  static constexpr std::size_t slots = 1024;

  // Sends to every live subscriber; does nothing when there is none.
  void send(uint64_t sequence);
  bool has_subscribers();
  std::size_t subscriber_count();

 private:
  friend class EventSubscription;
  std::mutex mutex_;
  std::array<uint64_t, slots> ring_{};
  uint64_t sent_ = 0;
  std::vector<EventSubscription*> subscribers_;
};

class EventHub {
 public:
  static constexpr std::size_t max_count = 2000;
  static constexpr std::size_t max_bytes = 16777216;

  EventHub();
  EventHub(const EventHub&) = delete;
  EventHub& operator=(const EventHub&) = delete;

  // A random version-4 UUID, new in every process: hyphenated, and as 32 hexadecimal digits.
  const std::string& instance_id() const { return instance_id_; }
  std::string instance_id_simple() const;

  // Appends one event and tells the live subscribers its number. Never fails.
  void publish(std::string_view name, Json payload);

  // Reader views, each taken under the buffer lock.
  uint64_t last_sequence() const;
  // Buffered records with a number above `after`, oldest first.
  std::vector<EventRecordPtr> records_after(uint64_t after) const;
  // The record with this number from the buffer, else the oversized slot when it holds it.
  EventRecordPtr find(uint64_t sequence) const;
  EventRecordPtr oversized() const;
  std::size_t buffered_count() const;
  std::size_t buffered_bytes() const;
  // A new subscription, taken together with the last published number so that nothing published
  // afterwards is missed and nothing before it is delivered twice.
  std::unique_ptr<EventSubscription> subscribe(uint64_t* last_sequence = nullptr);
  // test counter
  std::size_t subscriber_count() const { return broadcast_->subscriber_count(); }

 private:
  struct Slot {
    EventRecordPtr record;
    std::size_t charged = 0;
  };

  std::string instance_id_;
  std::shared_ptr<EventBroadcast> broadcast_;
  mutable std::mutex mutex_;  // the buffer lock; taken before the broadcast's own lock
  std::deque<Slot> buffer_;
  uint64_t next_sequence_ = 1;
  std::size_t total_ = 0;
  EventRecordPtr oversized_;
};

std::shared_ptr<EventHub> new_event_hub();

}  // namespace pellakin::core
