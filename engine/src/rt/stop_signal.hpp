#pragma once
// The host's one stop request: a shared, watched flag, set once, never reset. Setting it wakes
// every waiter and runs every subscribed callback.
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include "engine/src/rt/runtime.hpp"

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
  // The version counts up with every change of the cell (0, then 1 after the set).
  uint64_t version() const;

 private:
  StopSignal() = default;
  mutable std::mutex mutex_;
  bool set_ = false;
  std::list<std::function<void()>> callbacks_;
};

using StopSignalPtr = std::shared_ptr<StopSignal>;

}  // namespace pellakin::rt
