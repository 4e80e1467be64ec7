#include "engine/src/turn/stream/line_reader.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <optional>
#include <vector>

#include "engine/src/rt/race.hpp"
#include "engine/src/turn/stream/line_stash.hpp"

namespace pellakin::turn {
namespace {


struct Pipe {
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read_fd = fds[0];
    write_fd = fds[1];
  }
  ~Pipe() { close_write(); }
  void write(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(write_fd, bytes.data(), bytes.size());
      ASSERT_GT(n, 0);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void close_write() {
    if (write_fd >= 0) ::close(write_fd);
    write_fd = -1;
  }
  int read_fd = -1, write_fd = -1;
};

LineReader reader_of(Pipe& p, std::size_t max) {
  return LineReader(boost::asio::posix::stream_descriptor(rt::executor(), p.read_fd), max);
}

LineResult next(LineReader& r) { return rt::block_on(r.read_next_line()); }

TEST(LineReader, LinesEmptyLinesAndTheLastOne) {
  Pipe p;
  auto r = reader_of(p, 16);
  p.write("a\n\nb");
  p.close_write();
  EXPECT_EQ(next(r), LineResult(std::string("a")));
  EXPECT_EQ(next(r), LineResult(std::string("")));
  EXPECT_EQ(next(r), LineResult(std::string("b")));
  EXPECT_EQ(next(r), LineResult(LineEnd{}));
  EXPECT_EQ(next(r), LineResult(LineEnd{}));
}

// Lines a read brought in whole come out of the buffer without a read; a line begun stays for
// the next read, and an overlong one still counts whole.
TEST(LineReader, BufferedLinesWithoutARead) {
  Pipe p;
  auto r = reader_of(p, 8);
  EXPECT_EQ(r.take_buffered_line(), std::nullopt);  // nothing read yet
  p.write("a\n" + std::string(10, 'x') + "\nb\npart");
  EXPECT_EQ(next(r), LineResult(std::string("a")));
  EXPECT_EQ(r.take_buffered_line(), std::optional<LineResult>(LineTooLong{10}));
  EXPECT_EQ(r.take_buffered_line(), std::optional<LineResult>(std::string("b")));
  EXPECT_EQ(r.take_buffered_line(), std::nullopt);  // "part" has no end yet
  EXPECT_TRUE(r.has_unread_output());
  p.write("ial\n");
  p.close_write();
  EXPECT_EQ(next(r), LineResult(std::string("partial")));
  EXPECT_EQ(next(r), LineResult(LineEnd{}));
}

TEST(LineReader, LimitAndCarriageReturn) {
  Pipe p;
  auto r = reader_of(p, 8);
  p.write(std::string(8, 'x') + "\n" + std::string(9, 'y') + "\n" + std::string(20000, 'z') + "\nok\nx\r\n" +
          std::string(12, 'w'));
  p.close_write();
  EXPECT_EQ(next(r), LineResult(std::string(8, 'x')));
  EXPECT_EQ(next(r), LineResult(LineTooLong{9}));
  EXPECT_EQ(next(r), LineResult(LineTooLong{20000}));
  EXPECT_EQ(next(r), LineResult(std::string("ok")));
  EXPECT_EQ(next(r), LineResult(std::string("x\r")));
  EXPECT_EQ(next(r), LineResult(LineTooLong{12}));
  EXPECT_EQ(next(r), LineResult(LineEnd{}));
}

rt::Task<void> nothing() { co_return; }

TEST(LineReader, AbandonedReadLosesNothing) {
  Pipe p;
  auto r = reader_of(p, 64);
  p.write("hal");
  // The first read takes "hal" and waits; the race ends it the moment the other side is done.
  auto race = [&]() -> rt::Task<void> {
    auto first = r.read_next_line();
    auto winner = nothing();
    auto raced = rt::race(std::move(first), std::move(winner));
    co_await std::move(raced);
  };
  rt::block_on(race());
  for (char c : std::string_view("f line\n")) p.write(std::string(1, c));
  EXPECT_EQ(next(r), LineResult(std::string("half line")));
}

// A whole line waits in the pipe when the read starts, and the other branch wins at once: the
// read still completes with the line, which must not go with the lost branch.
TEST(LineReader, ALineReadAsItsRaceIsLostIsKept) {
  Pipe p;
  auto r = reader_of(p, 64);
  p.write("first\n");
  std::optional<LineResult> stash;
  auto race = [&]() -> rt::Task<void> {
    auto reading = read_line_into(r, stash);
    auto winner = nothing();
    auto raced = rt::race(std::move(reading), std::move(winner));
    co_await std::move(raced);
  };
  rt::block_on(race());
  p.write("second\n");
  p.close_write();
  std::vector<LineResult> lines;
  if (stash) lines.push_back(*stash);  // else it was never taken from the pipe
  lines.push_back(next(r));
  if (lines.size() < 2) lines.push_back(next(r));
  EXPECT_EQ(lines, (std::vector<LineResult>{std::string("first"), std::string("second")}));
}

}  // namespace
}  // namespace pellakin::turn
