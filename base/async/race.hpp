#pragma once
// Awaitable races (the first branch to finish wins, the others are cancelled) and joins (all
// branches finish; the first failure cancels the rest), always run on a strand.
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <array>
#include <exception>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/async/strand.hpp"

namespace pellakin::async {

namespace detail {
using namespace boost::asio::experimental::awaitable_operators;
template <class... T>
using Joined = decltype((... && std::declval<boost::asio::awaitable<T>>()));

template <class... T>
Joined<T...> join_here(boost::asio::awaitable<T>... branches) {
  return (... && std::move(branches));
}

// What a branch gives when it wins: a void branch gives std::monostate.
template <class T>
using Won = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// In an optional, so that a branch that failed or was cancelled needs no value of its type.
template <class T>
boost::asio::awaitable<std::optional<Won<T>>> settled(boost::asio::awaitable<T> branch) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(branch);
    co_return std::monostate{};
  } else {
    co_return co_await std::move(branch);
  }
}

// The first branch, in the order they completed, that completed without an exception.
template <class... T, class Done, std::size_t... I>
std::variant<Won<T>...> first_success(Done& done, std::index_sequence<I...>) {
  const auto& order = std::get<0>(done);
  std::array<std::exception_ptr, sizeof...(T)> failures{std::get<1 + 2 * I>(done)...};
  for (std::size_t at : order) {
    if (failures[at]) continue;
    std::optional<std::variant<Won<T>...>> out;
    ((at == I ? (void)out.emplace(std::in_place_index<I>, std::move(*std::get<2 + 2 * I>(done))) : (void)0), ...);
    return std::move(*out);
  }
  std::rethrow_exception(failures[order[0]]);
}

// One group of all the branches, not nested pairs: a pair that won inside completes only once
// its own loser has ended, and by then a branch outside may have been taken as the winner,
// dropping what the inner winner had (a line read from a pipe).
template <class... T>
boost::asio::awaitable<std::variant<Won<T>...>> race_here(boost::asio::awaitable<T>... branches) {
  namespace asio = boost::asio;
  auto executor = co_await asio::this_coro::executor;
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(executor, settled(std::move(branches)), asio::deferred)...);
  auto waited = group.async_wait(asio::experimental::wait_for_one_success(), asio::deferred);
  auto done = co_await std::move(waited);
  co_return first_success<T...>(done, std::index_sequence_for<T...>{});
}
}  // namespace detail

// The first branch to complete, as a variant by position (a void branch gives std::monostate).
// When every branch fails, the exception of the first to end is thrown.
template <class... T>
auto race(boost::asio::awaitable<T>... branches) -> boost::asio::awaitable<std::variant<detail::Won<T>...>> {
  static_assert(sizeof...(T) >= 2, "a race needs two branches");
  auto raced = detail::race_here(std::move(branches)...);
  co_return co_await on_strand(std::move(raced));
}

// Every branch's value, as a tuple of the non-void ones (void when none has one).
template <class... T>
auto all(boost::asio::awaitable<T>... branches) -> detail::Joined<T...> {
  static_assert(sizeof...(T) >= 2, "a join needs two branches");
  auto joined = detail::join_here(std::move(branches)...);
  co_return co_await on_strand(std::move(joined));
}

}  // namespace pellakin::async
