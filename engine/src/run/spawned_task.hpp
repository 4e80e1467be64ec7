#pragma once
// A task on the shared runtime that can be aborted from any thread and whose end can be awaited:
// the join and abort handles of the run queue. Each task runs on a strand of its own, where its
// cancellation is delivered.
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>
#include <memory>

#include "engine/src/core/one_shot.hpp"
#include "base/rt/runtime.hpp"

namespace pellakin::run {

class AbortHandle : public std::enable_shared_from_this<AbortHandle> {
 public:
  explicit AbortHandle(rt::asio::strand<rt::asio::any_io_executor> strand) : strand_(std::move(strand)) {}
  // Cancels the task where it waits; it unwinds, ending every guard it holds.
  void abort();
  rt::asio::strand<rt::asio::any_io_executor>& strand() { return strand_; }
  rt::asio::cancellation_signal& signal() { return signal_; }

 private:
  rt::asio::strand<rt::asio::any_io_executor> strand_;
  rt::asio::cancellation_signal signal_;
};

struct SpawnedTask {
  std::shared_ptr<AbortHandle> abort;
  // Receives true when the task returned, false when it threw or was aborted.
  core::OneShotReceiver<bool> join;
};

SpawnedTask spawn_abortable(rt::Task<void> task);

}  // namespace pellakin::run
