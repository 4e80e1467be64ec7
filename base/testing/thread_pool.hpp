#pragma once
// Tests only: a bare pool of worker threads running one io_context, as the engine's runtime is.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>
#include <vector>

namespace pellakin::testing {

class ThreadPool {
 public:
  explicit ThreadPool(int threads = 4);
  ~ThreadPool();
  boost::asio::any_io_executor executor() { return io_.get_executor(); }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace pellakin::testing
