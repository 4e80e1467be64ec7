#pragma once
// Splits a child program's output into lines with a hard length limit: a line past the limit
// is counted and dropped, not kept. A read may be abandoned (the other branch of a race won)
// and resumed without losing a partial line, because every byte taken from the read-ahead
// buffer has already moved into the line.
#include <boost/asio/posix/stream_descriptor.hpp>
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <variant>

#include "base/rt/runtime.hpp"

namespace pellakin::turn {

inline constexpr std::size_t max_output_line = 16 * 1024 * 1024;

struct LineTooLong {
  std::size_t length;  // the newline not counted
  bool operator==(const LineTooLong&) const = default;
};
struct LineEnd {
  bool operator==(const LineEnd&) const = default;
};
struct LineFailed {
  std::string error;
  bool operator==(const LineFailed&) const = default;
};
// A line without its newline (a carriage return before it stays), or one of the others.
using LineResult = std::variant<std::string, LineTooLong, LineEnd, LineFailed>;

class LineReader {
 public:
  LineReader(boost::asio::posix::stream_descriptor pipe, std::size_t max_line = max_output_line);

  rt::Task<LineResult> read_next_line();
  // The next line when the read-ahead buffer already holds all of it, without reading the pipe;
  // nothing otherwise (a line begun is kept for the next read).
  std::optional<LineResult> take_buffered_line();
  // Whether output is there that no read has given out yet: bytes of a line begun (an abandoned
  // read keeps them) or bytes waiting in the pipe.
  bool has_unread_output();
  boost::asio::posix::stream_descriptor& pipe() { return pipe_; }

 private:
  // Moves the buffered bytes up to the next newline into the line; the line once it is whole.
  std::optional<LineResult> take_from_buffer();

  boost::asio::posix::stream_descriptor pipe_;
  std::array<char, 8192> buffer_{};
  std::size_t pos_ = 0;
  std::size_t filled_ = 0;
  std::string line_;
  std::size_t max_line_;
  std::size_t line_total_ = 0;
  bool too_long_ = false;
};

}  // namespace pellakin::turn
