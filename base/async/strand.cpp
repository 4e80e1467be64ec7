#include "base/async/strand.hpp"

#include <boost/asio/io_context.hpp>

namespace pellakin::async {

bool is_strand(const asio::any_io_executor& executor) {
  return executor.target<asio::strand<asio::any_io_executor>>() != nullptr ||
         executor.target<asio::strand<asio::io_context::executor_type>>() != nullptr;
}

}  // namespace pellakin::async
