#pragma once
// Reading through an 8192-byte buffer from a socket or a child's pipe, with line budgets: the
// relay never holds more of a stream than the buffer and the line it is reading.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/rt/runtime.hpp"

namespace pellakin::coding_git {

template <class Stream>
class RelayReader {
 public:
  explicit RelayReader(Stream& stream) : stream_(stream) {}

  // One line with its line feed, charged to `budget`; nothing when the budget runs out before
  // the line feed or the stream ends or fails first.
  rt::Task<std::optional<std::string>> read_line(std::size_t& budget) {
    std::string line;
    while (true) {
      std::size_t take = std::min(end_ - pos_, budget);
      std::string_view window(buffer_.data() + pos_, take);
      auto newline = window.find('\n');
      if (newline != std::string_view::npos) {
        line.append(window.substr(0, newline + 1));
        pos_ += newline + 1;
        budget -= newline + 1;
        co_return line;
      }
      line.append(window);
      pos_ += take;
      budget -= take;
      if (budget == 0 || !co_await fill()) co_return std::nullopt;
    }
  }

  // The next bytes, at most `max`: what is buffered, else one read; empty at the end or on an error.
  rt::Task<std::string_view> next(std::size_t max) {
    if (pos_ == end_ && !co_await fill()) co_return std::string_view();
    std::size_t take = std::min(end_ - pos_, max);
    std::string_view out(buffer_.data() + pos_, take);
    pos_ += take;
    co_return out;
  }

 private:
  rt::Task<bool> fill() {
    pos_ = end_ = 0;
    auto [ec, n] = co_await stream_.async_read_some(boost::asio::buffer(buffer_),
                                                    boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec || n == 0) co_return false;
    end_ = n;
    co_return true;
  }

  Stream& stream_;
  std::array<char, 8192> buffer_{};
  std::size_t pos_ = 0, end_ = 0;
};

// Writes all of `bytes`; false when the peer has gone.
template <class Stream>
rt::Task<bool> relay_write(Stream& stream, std::string_view bytes) {
  auto [ec, n] = co_await boost::asio::async_write(stream, boost::asio::buffer(bytes.data(), bytes.size()),
                                                   boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return !ec;
}

}  // namespace pellakin::coding_git
