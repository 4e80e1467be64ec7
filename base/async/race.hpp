#pragma once
// Awaitable races (the first branch to finish wins, the others are cancelled) and joins (all
// branches finish; the first failure cancels the rest), always run on a strand.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/async/strand.hpp"

namespace pellakin::async {

namespace detail {
using namespace boost::asio::experimental::awaitable_operators;
template <class... T>
using Raced = decltype((... || std::declval<boost::asio::awaitable<T>>()));
template <class... T>
using Joined = decltype((... && std::declval<boost::asio::awaitable<T>>()));

template <class... T>
Raced<T...> race_here(boost::asio::awaitable<T>... branches) {
  return (... || std::move(branches));
}
template <class... T>
Joined<T...> join_here(boost::asio::awaitable<T>... branches) {
  return (... && std::move(branches));
}
}  // namespace detail

// The first branch to complete, as a variant by position (a void branch gives std::monostate).
template <class... T>
auto race(boost::asio::awaitable<T>... branches) -> detail::Raced<T...> {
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
