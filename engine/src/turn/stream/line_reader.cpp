#include "engine/src/turn/stream/line_reader.hpp"

#include <sys/ioctl.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <cstring>

namespace pellakin::turn {

LineReader::LineReader(boost::asio::posix::stream_descriptor pipe, std::size_t max_line)
    : pipe_(std::move(pipe)), max_line_(max_line) {}

bool LineReader::has_unread_output() {
  if (pos_ < filled_ || line_total_ > 0) return true;
  int waiting = 0;
  return ::ioctl(pipe_.native_handle(), FIONREAD, &waiting) == 0 && waiting > 0;
}

std::optional<LineResult> LineReader::take_from_buffer() {
  const char* start = buffer_.data() + pos_;
  const void* nl = std::memchr(start, '\n', filled_ - pos_);
  std::size_t n = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - start) : filled_ - pos_;
  line_total_ += n;
  if (!too_long_) {
    if (line_.size() + n > max_line_) {
      too_long_ = true;
      std::string().swap(line_);
    } else {
      std::size_t need = line_.size() + n;
      if (need > line_.capacity()) line_.reserve(std::min(max_line_, std::max({need, 2 * line_.capacity(), std::size_t{8192}})));
      line_.append(start, n);
    }
  }
  pos_ = std::min(filled_, pos_ + n + (nl ? 1 : 0));
  if (!nl) return std::nullopt;
  LineResult out = too_long_ ? LineResult(LineTooLong{line_total_}) : LineResult(std::exchange(line_, std::string()));
  line_total_ = 0;
  too_long_ = false;
  return out;
}

std::optional<LineResult> LineReader::take_buffered_line() {
  if (pos_ == filled_) return std::nullopt;
  return take_from_buffer();
}

rt::Task<LineResult> LineReader::read_next_line() {
  namespace asio = boost::asio;
  for (;;) {
    if (pos_ == filled_) {
      auto [ec, n] = co_await pipe_.async_read_some(asio::buffer(buffer_), asio::as_tuple(asio::use_awaitable));
      if (ec && ec != asio::error::eof) co_return LineFailed{ec.message()};
      pos_ = 0;
      filled_ = n;
      if (n == 0) {
        LineResult out = LineEnd{};
        if (too_long_) out = LineTooLong{line_total_};
        else if (line_total_ > 0) out = std::exchange(line_, std::string());
        line_total_ = 0;
        too_long_ = false;
        line_.clear();
        co_return out;
      }
    }
    if (auto line = take_from_buffer()) co_return std::move(*line);
  }
}

}  // namespace pellakin::turn
