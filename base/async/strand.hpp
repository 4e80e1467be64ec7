#pragma once
// Where asynchronous tasks run: every task on a strand of its own. The branches of a race, the
// cancellation of its losers and the completion of each branch then never run on two threads
// at once (asio's cancellation slots are not safe against that). The one place that spawns.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <stdexcept>
#include <utility>

namespace pellakin::async {

namespace asio = boost::asio;

// Whether tasks on `executor` run one at a time in order: a strand.
bool is_strand(const asio::any_io_executor& executor);

// Starts `task` on a fresh strand over `pool`; it outlives its caller.
template <class T>
void spawn(const asio::any_io_executor& pool, asio::awaitable<T> task) {
  asio::co_spawn(asio::make_strand(pool), std::move(task), asio::detached);
}

// Starts `task` on a fresh strand over `pool`; its result (or exception) comes through the future.
template <class T>
std::future<T> spawn_future(const asio::any_io_executor& pool, asio::awaitable<T> task) {
  return asio::co_spawn(asio::make_strand(pool), std::move(task), asio::use_future);
}

// Starts `task` on the given strand, beside the tasks already there that share its objects (a
// connection's socket), with any completion token. A bare executor is refused.
template <class T, class Token>
auto spawn_on(const asio::any_io_executor& strand, asio::awaitable<T> task, Token&& token) {
  if (!is_strand(strand)) throw std::logic_error("a task was spawned beside others on an executor that is no strand");
  return asio::co_spawn(strand, std::move(task), std::forward<Token>(token));
}
template <class T>
void spawn_on(const asio::any_io_executor& strand, asio::awaitable<T> task) {
  spawn_on(strand, std::move(task), asio::detached);
}

// Awaits `task` on a strand: the caller's own when it runs on one, else a fresh one over the
// caller's executor; the caller resumes where it ran.
template <class T>
asio::awaitable<T> on_strand(asio::awaitable<T> task) {
  auto executor = co_await asio::this_coro::executor;
  if (is_strand(executor)) co_return co_await std::move(task);
  // Named first: g++ 12 destroys a temporary with a destructor inside a co_await twice.
  auto spawned = asio::co_spawn(asio::make_strand(executor), std::move(task), asio::use_awaitable);
  co_return co_await std::move(spawned);
}

}  // namespace pellakin::async
