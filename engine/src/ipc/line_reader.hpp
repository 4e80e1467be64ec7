#pragma once
// One ipc.sock connection's reader: an 8 KiB buffer over the socket and the line watchdog. The
// watchdog runs on the socket's strand, like the handler. It is armed at the first read that
// has to wait and only re-armed when it fires before the current line's deadline, so a line
// that is already there costs no timer work at all and a busy connection none per line.
#include <array>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "base/rt/runtime.hpp"

namespace pellakin::ipc {

using LocalSocket = boost::asio::local::stream_protocol::socket;

inline constexpr std::size_t max_request_bytes = 262'144;
inline constexpr std::size_t ipc_reader_capacity = 8192;

struct IpcLineReader {
  using Clock = std::chrono::steady_clock;
  struct Watch {
    Clock::time_point deadline = Clock::time_point::max();  // max: no line being read
    bool timed_out = false;
    bool armed = false;
  };

  LocalSocket& socket;
  boost::asio::steady_timer watchdog;
  std::array<char, ipc_reader_capacity> buffer{};
  std::size_t start = 0, end = 0;
  bool ended = false;  // the peer's end of stream was read
  std::shared_ptr<Watch> watch = std::make_shared<Watch>();

  explicit IpcLineReader(LocalSocket& s) : socket(s), watchdog(s.get_executor()) {}
  ~IpcLineReader();
  IpcLineReader(const IpcLineReader&) = delete;
  IpcLineReader& operator=(const IpcLineReader&) = delete;

  enum class Status { line, end, failed };

  // Up to and including the next line feed, at most max_request_bytes + 1 bytes; the last line
  // may lack its line feed.
  rt::Task<Status> read_line(std::string& line, std::chrono::milliseconds limit);
  // Bytes of a next line are already read.
  bool buffered() const { return start < end; }

 private:
  void begin_line(std::chrono::milliseconds limit);
  void before_wait();
  void end_line() { watch->deadline = Clock::time_point::max(); }
};

}  // namespace pellakin::ipc
