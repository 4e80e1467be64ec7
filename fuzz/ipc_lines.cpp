// Fuzzes the line framing of an ipc.sock connection over a real socket pair: the input is sent
// in pieces (the first byte sets their size; some inputs are repeated past the longest request),
// and the lines read back hold every byte in order, each ending at its first line feed or at one
// byte past the longest request, only the last without either.
#include <fcntl.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/async/strand.hpp"
#include "engine/src/ipc/line_reader.hpp"
#include "fuzz/fuzz_check.hpp"

using pellakin::fuzzing::fuzz_check;

namespace {
boost::asio::awaitable<void> ipc_fuzz_read_all(pellakin::ipc::LocalSocket& socket, std::vector<std::string>& lines,
                                                bool& failed) {
  pellakin::ipc::IpcLineReader reader(socket);
  std::string line;
  while (true) {
    auto status = co_await reader.read_line(line, std::chrono::seconds(60));
    if (status == pellakin::ipc::IpcLineReader::Status::failed) failed = true;
    if (status != pellakin::ipc::IpcLineReader::Status::line) break;
    lines.push_back(line);
  }
}
}  // namespace

PELLAKIN_FUZZ_TARGET(ipc_lines) {
  using pellakin::ipc::max_request_bytes;
  if (size == 0) return 0;
  const std::size_t step = (data[0] & 0x1f) * 97 + 1;
  std::string sent(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((data[0] & 0xe0) == 0xe0 && !sent.empty()) {
    std::string once = sent;
    while (sent.size() <= max_request_bytes + 10) sent += once;
  }

  boost::asio::io_context io;
  pellakin::ipc::LocalSocket reading(io), writing(io);
  boost::asio::local::connect_pair(reading, writing);
  const int fd = writing.native_handle();
  // The sender blocks while the reader's side is full (Asio may have made the socket non-blocking).
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  std::thread sender([fd, &sent, step] {
    for (std::size_t at = 0; at < sent.size(); at += step) {
      std::string_view piece = std::string_view(sent).substr(at, step);
      for (std::size_t done = 0; done < piece.size();) {
        ssize_t n = ::send(fd, piece.data() + done, piece.size() - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
    }
    ::shutdown(fd, SHUT_WR);
  });
  std::vector<std::string> lines;
  bool failed = false;
  pellakin::async::spawn(io.get_executor(), ipc_fuzz_read_all(reading, lines, failed));
  io.run();
  sender.join();

  fuzz_check(!failed);
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    fuzz_check(!line.empty());
    std::size_t feed = line.find('\n');
    bool ends_at_feed = feed == line.size() - 1;
    bool overlong = feed == std::string::npos && line.size() == max_request_bytes + 1;
    bool last = i + 1 == lines.size() && feed == std::string::npos && line.size() <= max_request_bytes;
    fuzz_check(ends_at_feed || overlong || last);
    joined += line;
  }
  fuzz_check(joined == sent);
  return 0;
}
