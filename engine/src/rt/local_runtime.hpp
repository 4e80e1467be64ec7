#pragma once
// A runtime of the calling thread beside the shared one: the runner's handshake, control loop
// and its tasks run on the main thread, one at a time, while blocking work still goes to the
// shared blocking pool.
#include <boost/asio/executor_work_guard.hpp>
#include <chrono>
#include <future>

#include "base/rt/runtime.hpp"

namespace pellakin::rt {

// Spawns a task on a strand of its own over the given runtime's executor.
template <class T>
void spawn_at(const asio::any_io_executor& runtime, Task<T> task) {
  async::spawn(runtime, std::move(task));
}

// Runs `task` to its end on `io` from the calling thread, with whatever is spawned on `io`
// meanwhile. Tasks left on `io` when it ends stay suspended until `io` is destroyed.
template <class T>
T run_here(asio::io_context& io, Task<T> task) {
  // A runtime whose work ran out (an earlier run_here) is stopped until restarted.
  io.restart();
  auto work = asio::make_work_guard(io);
  auto done = async::spawn_future(io.get_executor(), std::move(task));
  while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
  return done.get();
}

}  // namespace pellakin::rt
