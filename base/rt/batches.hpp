#pragma once
// Work queued from many strands and done together in rounds by one job on the blocking pool: the
// first item queued starts the job, items queued while a round runs make its next round, and the
// job ends once a round finds nothing queued. Many connections then cost a wake-up a round, not
// one an item, and the items' work shares whatever the round holds (a lock, a transaction).
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <algorithm>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "base/rt/runtime.hpp"

namespace pellakin::rt {

// `Item` is a pointer to what waits for its round: after the round, each goes on through
// `item->resume()`, run on `item->executor()` (its strand).
template <class Item>
class Batches {
 public:
  // Queues `item`; `round(items)` does a round's work, on the blocking pool. A round that throws
  // still tells its items (their work is then theirs to find undone).
  template <class Round>
  void add(Item item, Round round) {
    std::lock_guard lock(mutex_);
    queued_.push_back(item);
    if (running_) return;
    running_ = true;
    submit_blocking([this, round = std::move(round)]() mutable { drain(round); });
  }

 private:
  template <class Round>
  void drain(Round& round) {
    std::unique_lock lock(mutex_);
    while (true) {
      std::vector<Item> items = std::exchange(queued_, {});
      lock.unlock();
      try {
        round(items);
      } catch (...) {
        // The items are told all the same: none waits for a round that will not come.
      }
      lock.lock();
      // Decided before the items are told: once the last hears, this queue's owner may be gone.
      bool more = !queued_.empty();
      if (!more) running_ = false;
      lock.unlock();
      resume(items);
      if (!more) return;
      lock.lock();
    }
  }

  // Items whose strands run on one thread's context are handed over in one post there, which
  // wakes that thread once: posted one by one, each woke it again once it had gone back to its
  // poll after the one before.
  static void resume(const std::vector<Item>& items) {
    std::vector<std::pair<asio::io_context*, std::vector<Item>>> by_context;
    for (Item item : items) {
      asio::io_context* context = context_of(item->executor());
      if (!context) {
        asio::post(item->executor(), [item] { item->resume(); });
        continue;
      }
      auto at = std::find_if(by_context.begin(), by_context.end(), [&](const auto& group) { return group.first == context; });
      if (at == by_context.end()) at = by_context.insert(by_context.end(), {context, {}});
      at->second.push_back(item);
    }
    for (auto& [context, group] : by_context)
      asio::post(*context, [group = std::move(group)] {
        // From the context's own thread: each goes to that thread's queue, waking nobody.
        for (Item item : group) asio::post(item->executor(), [item] { item->resume(); });
      });
  }
  static asio::io_context* context_of(const asio::any_io_executor& executor) {
    if (const auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>())
      return &strand->get_inner_executor().context();
    if (const auto* plain = executor.target<asio::io_context::executor_type>()) return &plain->context();
    return nullptr;
  }

  std::mutex mutex_;
  std::vector<Item> queued_;
  bool running_ = false;
};

}  // namespace pellakin::rt
