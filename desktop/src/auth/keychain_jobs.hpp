#pragma once
// Keychain calls run in the order they were asked. Where the keychain may wait on a person (a
// password prompt) they run on a thread of their own, under no lock of the caller's, so a prompt
// nobody answers holds up only the calls behind it; elsewhere they run at once on the caller's.
#include <functional>
#include <future>
#include <memory>

namespace pellakin::desktop {

class KeychainJobs {
 public:
  explicit KeychainJobs(bool own_thread);
  bool own_thread() const { return own_thread_; }
  // Runs `job` after the jobs asked before it. Never call it holding a lock `job` takes.
  void run(std::function<void()> job);
  // Runs `f` as `run` does; its value comes through the future.
  template <class F>
  auto later(F f) -> std::future<decltype(f())> {
    auto outcome = std::make_shared<std::promise<decltype(f())>>();
    auto done = outcome->get_future();
    run([outcome, f = std::move(f)]() mutable { outcome->set_value(f()); });
    return done;
  }
  // As `later`, waiting for the value (the caller waits, never a lock it holds).
  template <class F>
  auto wait(F f) -> decltype(f()) {
    return later(std::move(f)).get();
  }

 private:
  struct Queue;
  bool own_thread_;
  std::shared_ptr<Queue> queue_;
};

}  // namespace pellakin::desktop
