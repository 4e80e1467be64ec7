#include "base/async/strand.hpp"

#include <boost/asio/io_context.hpp>

namespace pellakin::async {

bool is_strand(const asio::any_io_executor& executor) {
  return executor.target<asio::strand<asio::any_io_executor>>() != nullptr ||
         executor.target<asio::strand<asio::io_context::executor_type>>() != nullptr;
}

namespace detail {

void spawn_detached(const asio::any_io_executor& pool, asio::awaitable<void> task) {
  asio::co_spawn(asio::make_strand(pool), std::move(task), asio::detached);
}

asio::awaitable<void> run_on_fresh_strand(const asio::any_io_executor& executor, asio::awaitable<void> task) {
  auto spawned = asio::co_spawn(asio::make_strand(executor), std::move(task), asio::use_awaitable);
  co_await std::move(spawned);
}

}  // namespace detail

}  // namespace pellakin::async
