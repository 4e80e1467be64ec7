#include "base/async/race.hpp"

namespace pellakin::async::detail {

namespace {

// Each branch as a deferred spawn on `executor` (the caller's strand), for one ranged group.
auto spawned_branches(const boost::asio::any_io_executor& executor, std::vector<boost::asio::awaitable<void>>& branches) {
  namespace asio = boost::asio;
  using Spawned = decltype(asio::co_spawn(executor, std::declval<asio::awaitable<void>>(), asio::deferred));
  std::vector<Spawned> spawned;
  spawned.reserve(branches.size());
  for (auto& branch : branches) spawned.push_back(asio::co_spawn(executor, std::move(branch), asio::deferred));
  return spawned;
}

}  // namespace

boost::asio::awaitable<std::size_t> race_settled(std::vector<boost::asio::awaitable<void>> branches) {
  namespace asio = boost::asio;
  auto executor = co_await asio::this_coro::executor;
  auto group = asio::experimental::make_parallel_group(spawned_branches(executor, branches));
  auto waited = group.async_wait(asio::experimental::wait_for_one_success(), asio::deferred);
  auto [order, failures] = co_await std::move(waited);
  for (std::size_t at : order)
    if (!failures[at]) co_return at;
  std::rethrow_exception(failures[order[0]]);
}

boost::asio::awaitable<void> join_settled(std::vector<boost::asio::awaitable<void>> branches) {
  namespace asio = boost::asio;
  auto executor = co_await asio::this_coro::executor;
  auto group = asio::experimental::make_parallel_group(spawned_branches(executor, branches));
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
