#pragma once
// The host's one stop request: a shared, watched flag, set once, never reset. Setting it wakes
// every waiter and runs every subscribed callback.
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

#include "base/rt/runtime.hpp"

namespace pellakin::rt {

class StopSignal {
 public:
  static std::shared_ptr<StopSignal> create() { return std::shared_ptr<StopSignal>(new StopSignal()); }

  void set();
  bool is_set() const;
  // Completes once the flag is set (at once when it already is).
  Task<void> wait();
  // Calls `f` once when the flag is set, at once when it already is. `f` must not block.
  void on_set(std::function<void()> f);
  // How many callbacks wait for the set.
  std::size_t pending_callbacks() const;
  // The version counts up with every change of the cell (0, then 1 after the set).
  uint64_t version() const;

 private:
  StopSignal() = default;
  // Adds `f` under an id for `drop`; 0 when the flag was already set and `f` ran.
  uint64_t subscribe(std::function<void()> f);
  void drop(uint64_t id);

  mutable std::mutex mutex_;
  bool set_ = false;
  uint64_t next_id_ = 1;
  std::list<std::pair<uint64_t, std::function<void()>>> callbacks_;
};

using StopSignalPtr = std::shared_ptr<StopSignal>;

}  // namespace pellakin::rt
