#include "base/testing/thread_pool.hpp"

namespace pellakin::testing {

ThreadPool::ThreadPool(int threads) : work_(boost::asio::make_work_guard(io_)) {
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

ThreadPool::~ThreadPool() {
  work_.reset();
  for (auto& t : threads_) t.join();
}

}  // namespace pellakin::testing
