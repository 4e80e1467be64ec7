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
#include <vector>

#include "base/async/strand.hpp"

namespace pellakin::async {

namespace detail {
using namespace boost::asio::experimental::awaitable_operators;
template <class... T>
using Joined = decltype((... && std::declval<boost::asio::awaitable<T>>()));


// What a branch gives when it wins: a void branch gives std::monostate.
template <class T>
using Won = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// A branch that leaves its value in `slot` (an optional, so that a branch that failed or was
// cancelled needs no value of its type) and so becomes an awaitable<void> like every other.
template <class T>
boost::asio::awaitable<void> settle_into(boost::asio::awaitable<T> branch, std::optional<Won<T>>& slot) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(branch);
    slot.emplace();
  } else {
    auto value = co_await std::move(branch);
    slot.emplace(std::move(value));
  }
}

// Each branch as one that settles into its slot of `slots`, by position.
template <class... T>
std::vector<boost::asio::awaitable<void>> settling_into(std::tuple<std::optional<Won<T>>...>& slots,
                                                        boost::asio::awaitable<T>... branches) {
  std::vector<boost::asio::awaitable<void>> settled;
  settled.reserve(sizeof...(T));
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (settled.push_back(settle_into(std::move(branches), std::get<I>(slots))), ...);
  }(std::index_sequence_for<T...>{});
  return settled;
}

// The race itself, over branches of one type, so that Asio's group machinery is compiled once
// (race.cpp) instead of once for every combination of branch types. One group of all the
// branches, not nested pairs: a pair that won inside completes only once its own loser has
// ended, and by then a branch outside may have been taken as the winner, dropping what the
// inner winner had (a line read from a pipe). Gives the position of the first branch, in the
// order they completed, that completed without an exception; when all fail, it throws the
// exception of the first to end.
boost::asio::awaitable<std::size_t> race_settled(std::vector<boost::asio::awaitable<void>> branches);

template <class... T, std::size_t... I>
std::variant<Won<T>...> winner_value(std::size_t winner, std::tuple<std::optional<Won<T>>...>& slots,
                                     std::index_sequence<I...>) {
  std::optional<std::variant<Won<T>...>> out;
  ((winner == I ? (void)out.emplace(std::in_place_index<I>, std::move(*std::get<I>(slots))) : (void)0), ...);
  return std::move(*out);
}
}  // namespace detail

// The first branch to complete, as a variant by position (a void branch gives std::monostate).
// When every branch fails, the exception of the first to end is thrown.
template <class... T>
auto race(boost::asio::awaitable<T>... branches) -> boost::asio::awaitable<std::variant<detail::Won<T>...>> {
  static_assert(sizeof...(T) >= 2, "a race needs two branches");
  // The slots live in this frame, which outlives every branch: the race below ends only once
  // all its branches have.
  std::tuple<std::optional<detail::Won<T>>...> slots;
  auto raced = detail::race_settled(detail::settling_into<T...>(slots, std::move(branches)...));
  const std::size_t winner = co_await on_strand(std::move(raced));
  co_return detail::winner_value<T...>(winner, slots, std::index_sequence_for<T...>{});
}

// The value of the first of a list of branches of one type to complete: for a race whose
// branches change from round to round, where a branch switched off is left out instead of being
// given a wait that never ends (each branch costs a spawn and a cancellation per round).
template <class T>
boost::asio::awaitable<T> race_among(std::vector<boost::asio::awaitable<T>> branches) {
  static_assert(!std::is_void_v<T>, "the winner is told by its value");
  // Sized once: the branches keep references to their slots.
  std::vector<std::optional<T>> slots(branches.size());
  std::vector<boost::asio::awaitable<void>> settled;
  settled.reserve(branches.size());
  for (std::size_t i = 0; i < branches.size(); ++i) settled.push_back(detail::settle_into(std::move(branches[i]), slots[i]));
  auto raced = detail::race_settled(std::move(settled));
  const std::size_t winner = co_await on_strand(std::move(raced));
  co_return std::move(*slots[winner]);
}

namespace detail {
// The join itself, over branches of one type (race.cpp): the first failure cancels the rest;
// it throws that failure, or asio's multiple_exceptions with the first by position when
// several branches failed (as Asio's `&&` does).
boost::asio::awaitable<void> join_settled(std::vector<boost::asio::awaitable<void>> branches);

template <class T>
constexpr bool is_tuple_v = false;
template <class... E>
constexpr bool is_tuple_v<std::tuple<E...>> = true;

template <class T>
auto taken_value(std::optional<Won<T>>& slot) {
  if constexpr (std::is_void_v<T>) {
    return std::tuple<>{};
  } else {
    return std::tuple<T>(std::move(*slot));
  }
}

// What `&&` over the branches gives: nothing, the one value, or a tuple of the non-void ones.
template <class... T, std::size_t... I>
typename Joined<T...>::value_type joined_value(std::tuple<std::optional<Won<T>>...>& slots, std::index_sequence<I...>) {
  using Out = typename Joined<T...>::value_type;
  if constexpr (!std::is_void_v<Out>) {
    auto values = std::tuple_cat(taken_value<T>(std::get<I>(slots))...);
    if constexpr (is_tuple_v<Out>) {
      return values;
    } else {
      return std::get<0>(std::move(values));
    }
  }
}
}  // namespace detail

// Every one of a list of branches, run together (as many as are known only when it runs); the
// first failure cancels the rest and is thrown, as `all`.
inline boost::asio::awaitable<void> all_among(std::vector<boost::asio::awaitable<void>> branches) {
  if (branches.empty()) co_return;
  auto joined = detail::join_settled(std::move(branches));
  co_await on_strand(std::move(joined));
}

// Every branch's value, as a tuple of the non-void ones (void when none has one).
template <class... T>
auto all(boost::asio::awaitable<T>... branches) -> detail::Joined<T...> {
  static_assert(sizeof...(T) >= 2, "a join needs two branches");
  static_assert(!(detail::is_tuple_v<T> || ...), "a joined branch gives a tuple of its own");
  std::tuple<std::optional<detail::Won<T>>...> slots;
  auto joined = detail::join_settled(detail::settling_into<T...>(slots, std::move(branches)...));
  co_await on_strand(std::move(joined));
  if constexpr (std::is_void_v<typename detail::Joined<T...>::value_type>) {
    co_return;
  } else {
    co_return detail::joined_value<T...>(slots, std::index_sequence_for<T...>{});
  }
}

}  // namespace pellakin::async
