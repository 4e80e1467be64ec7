#pragma once
// Small shared primitives of listeners: a one-shot shutdown signal that wakes every subscriber,
// and a pool of permits taken without waiting (upload bytes), of which one holder may take a share.
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace pellakin::http {

class ShutdownSignal {
  struct State;

 public:
  ShutdownSignal();

  // Fires once; later calls do nothing. Callbacks run on the calling thread.
  void fire();
  bool fired() const;

  // Unsubscribes when dropped; after that the callback is never called.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&&) noexcept = default;
    Subscription& operator=(Subscription&&) noexcept;
    ~Subscription();

   private:
    friend class ShutdownSignal;
    std::shared_ptr<State> state_;
    std::list<std::function<void()>>::iterator it_;
  };

  // Calls `f` once when the signal fires, at once when it already has. `f` must not block and
  // must not subscribe or unsubscribe.
  Subscription subscribe(std::function<void()> f) const;

 private:
  std::shared_ptr<State> state_;
};

class PermitPool {
  struct State;

 public:
  explicit PermitPool(uint64_t permits);

  // Returns its permits when dropped.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& o) noexcept : state_(std::move(o.state_)), n_(o.n_), holder_(std::move(o.holder_)) { o.n_ = 0; }
    Permit& operator=(Permit&& o) noexcept;
    ~Permit() {
      if (state_) release();  // moved-from permits, the most, return nothing
    }
    uint64_t count() const { return n_; }

   private:
    friend class PermitPool;
    void release();
    std::shared_ptr<State> state_;
    uint64_t n_ = 0;
    std::string holder_;  // whose share they count against, if anyone's
  };

  // `n` permits when that many are free, else nothing; never waits.
  std::optional<Permit> try_take(uint64_t n = 1) const;
  // The same, when `holder` would also hold no more than `share` permits with them.
  std::optional<Permit> try_take(uint64_t n, const std::string& holder, uint64_t share) const;
  uint64_t available() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace pellakin::http
