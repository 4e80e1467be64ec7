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
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace pellakin::async {

namespace asio = boost::asio;

// Whether tasks on `executor` run one at a time in order: a strand.
bool is_strand(const asio::any_io_executor& executor);

namespace detail {
// The typed helpers below hand their task over as an awaitable<void>, so that Asio's spawning
// machinery is compiled once (strand.cpp), not for every result type.
void spawn_detached(const asio::any_io_executor& pool, asio::awaitable<void> task);
asio::awaitable<void> run_on_fresh_strand(const asio::any_io_executor& executor, asio::awaitable<void> task);

template <class T>
asio::awaitable<void> dropping_value(asio::awaitable<T> task) {
  co_await std::move(task);
}

template <class T>
asio::awaitable<void> keeping_value(asio::awaitable<T> task, std::optional<T>& slot) {
  auto value = co_await std::move(task);
  slot.emplace(std::move(value));
}
}  // namespace detail

// Starts `task` on a fresh strand over `pool`; it outlives its caller.
template <class T>
void spawn(const asio::any_io_executor& pool, asio::awaitable<T> task) {
  if constexpr (std::is_void_v<T>) {
    detail::spawn_detached(pool, std::move(task));
  } else {
    detail::spawn_detached(pool, detail::dropping_value(std::move(task)));
  }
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
  if constexpr (std::is_void_v<T>) {
    auto ran = detail::run_on_fresh_strand(executor, std::move(task));
    co_await std::move(ran);
  } else {
    std::optional<T> slot;
    auto kept = detail::keeping_value(std::move(task), slot);
    auto ran = detail::run_on_fresh_strand(executor, std::move(kept));
    co_await std::move(ran);
    co_return std::move(*slot);
  }
}

}  // namespace pellakin::async
