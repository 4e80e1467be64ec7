#include "base/async/race.hpp"

namespace pellakin::async::detail {

boost::asio::awaitable<std::size_t> race_settled(std::vector<boost::asio::awaitable<void>> branches) {
  namespace asio = boost::asio;
  auto executor = co_await asio::this_coro::executor;
  using Spawned = decltype(asio::co_spawn(executor, std::declval<asio::awaitable<void>>(), asio::deferred));
  std::vector<Spawned> spawned;
  spawned.reserve(branches.size());
  for (auto& branch : branches) spawned.push_back(asio::co_spawn(executor, std::move(branch), asio::deferred));
  auto group = asio::experimental::make_parallel_group(std::move(spawned));
  auto waited = group.async_wait(asio::experimental::wait_for_one_success(), asio::deferred);
  auto [order, failures] = co_await std::move(waited);
  for (std::size_t at : order)
    if (!failures[at]) co_return at;
  std::rethrow_exception(failures[order[0]]);
}

boost::asio::awaitable<void> join_settled(std::vector<boost::asio::awaitable<void>> branches) {
  namespace asio = boost::asio;
  auto executor = co_await asio::this_coro::executor;
  using Spawned = decltype(asio::co_spawn(executor, std::declval<asio::awaitable<void>>(), asio::deferred));
  std::vector<Spawned> spawned;
  spawned.reserve(branches.size());
  for (auto& branch : branches) spawned.push_back(asio::co_spawn(executor, std::move(branch), asio::deferred));
  auto group = asio::experimental::make_parallel_group(std::move(spawned));
  auto waited = group.async_wait(asio::experimental::wait_for_one_error(), asio::deferred);
  auto [order, failures] = co_await std::move(waited);
  std::exception_ptr first;
  std::size_t failed = 0;
  for (const auto& failure : failures) {
    if (!failure) continue;
    if (!first) first = failure;
    ++failed;
  }
  if (failed > 1) throw asio::multiple_exceptions(first);
  if (first) std::rethrow_exception(first);
}

}  // namespace pellakin::async::detail
