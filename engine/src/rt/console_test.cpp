#include "engine/src/rt/console.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

namespace pellakin::rt {
namespace {

std::vector<std::string> read_all(const std::string& input) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::thread writer([&] {
    std::size_t off = 0;
    while (off < input.size()) {
      ssize_t n = ::write(fds[1], input.data() + off, input.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    ::close(fds[1]);
  });
  LineChannel channel;
  stdin_line_reader(fds[0], channel);
  writer.join();
  ::close(fds[0]);
  std::vector<std::string> lines;
  while (auto l = channel.recv()) lines.push_back(*l);
  return lines;
}

}  // namespace

TEST(StdinReader, DropsOverlongLinesAndKeepsTheRest) {
  // Built by appending: g++ 12 warns wrongly about a long temporary string's move.
  std::string overlong(70000, 'x');
  overlong += "\nshort\n";
  EXPECT_EQ(read_all(overlong), std::vector<std::string>{"short"});
  std::string exact(65536, 'y');
  EXPECT_EQ(read_all(exact + "\n"), std::vector<std::string>{exact});
  std::string one_over(65537, 'z');
  one_over += "\n";
  EXPECT_EQ(read_all(one_over), std::vector<std::string>{});
}

TEST(StdinReader, TrimsDecodesAndKeepsPartialLastLine) {
  EXPECT_EQ(read_all("  \n\n a b \r\n\xFFok\nlast"),
            (std::vector<std::string>{"a b", "\xEF\xBF\xBDok", "last"}));
  EXPECT_EQ(read_all(std::string(70000, 'x')), std::vector<std::string>{});
}

}  // namespace pellakin::rt
