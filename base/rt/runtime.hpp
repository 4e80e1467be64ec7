#pragma once
// The one process-wide asynchronous runtime: worker threads for asynchronous tasks and a
// separate, growable pool for blocking jobs (SQLite, files, waits on children). Every task it
// starts runs on a strand of its own (base/async/strand.hpp says why); these are the engine's
// only ways to start one.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "base/async/strand.hpp"
#include "base/core/result.hpp"

namespace pellakin::rt {

namespace asio = boost::asio;
template <class T = void>
using Task = asio::awaitable<T>;

// Built on first use, never replaced, lives until the process exits.
asio::io_context& shared_runtime();
inline asio::any_io_executor executor() { return shared_runtime().get_executor(); }

// Hands a job to the blocking pool.
void submit_blocking(std::move_only_function<void()> job);

std::string describe_exception(std::exception_ptr e);

namespace detail {
template <class T>
struct BlockingValue {
  using type = Result<T>;
};
template <class T>
struct BlockingValue<Result<T>> {
  using type = Result<T>;
};
}  // namespace detail

namespace detail {
// Runs `job` on the blocking pool and resumes on the caller's executor: the one asynchronous
// operation behind every run_blocking, compiled once (runtime.cpp) instead of at each call.
Task<void> on_blocking_pool(std::move_only_function<void()> job);

// Calls `job`; what it throws becomes the error text.
template <class F>
auto run_caught(F& job) -> typename BlockingValue<std::invoke_result_t<F&>>::type {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      job();
      return {};
    } else {
      return job();
    }
  } catch (...) {
    return std::unexpected("blocking task failed: " + describe_exception(std::current_exception()));
  }
}

template <class F>
struct BlockingJob {
  using Raw = std::invoke_result_t<F>;
  using Out = typename BlockingValue<Raw>::type;
  std::optional<F> job;
  std::optional<Out> out;

  void run() {
    out.emplace(run_caught(*job));
    // What the job holds is let go of here, on the pool's thread, as it may block.
    job.reset();
  }
};
}  // namespace detail

// Runs `job` on the blocking pool and resumes on the caller's executor. A job that throws
// becomes an error text; a job returning Result<T> is passed through as it is.
template <class F>
auto run_blocking(F job) -> Task<typename detail::BlockingValue<std::invoke_result_t<F>>::type> {
  // Shared with the pool's thread: the job and its answer outlive this frame should the
  // runtime drop the waiting task at shutdown.
  auto state = std::make_shared<detail::BlockingJob<F>>();
  state->job.emplace(std::move(job));
  // Named first: g++ 12 destroys a temporary with a destructor inside a co_await twice.
  auto ran = detail::on_blocking_pool([state] { state->run(); });
  co_await std::move(ran);
  co_return std::move(*state->out);
}

// Spawns a task that outlives its caller, on a strand of its own.
template <class T>
void spawn(Task<T> task) {
  async::spawn(executor(), std::move(task));
}

// Spawns a task on a strand of its own; its result comes through the future.
template <class T>
std::future<T> spawn_future(Task<T> task) {
  return async::spawn_future(executor(), std::move(task));
}

// Drives one piece of work to its end from a thread that runs no runtime work (the main thread).
template <class T>
T block_on(Task<T> task) {
  return spawn_future(std::move(task)).get();
}

// Starts a task beside others on their strand (they share an object such as a socket).
using async::spawn_on;
// Awaits a task on a strand: the caller's own, else a fresh one.
using async::on_strand;

}  // namespace pellakin::rt
