#include "engine/src/rt/console.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/text/utf8.hpp"

namespace pellakin::rt {

void LineChannel::send(std::string line) {
  std::lock_guard lock(mutex_);
  lines_.push_back(std::move(line));
  cv_.notify_one();
}

void LineChannel::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  cv_.notify_all();
}

std::optional<std::string> LineChannel::recv() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return !lines_.empty() || closed_; });
  if (lines_.empty()) return std::nullopt;
  std::string line = std::move(lines_.front());
  lines_.pop_front();
  return line;
}

void stdin_line_reader(int fd, LineChannel& channel) {
  constexpr std::size_t max_piece = 65537;
  std::string buffer;  // bytes read but not yet consumed
  bool eof = false;
  auto fill = [&]() {
    char chunk[8192];
    while (true) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        eof = true;
        return;
      }
      buffer.append(chunk, static_cast<std::size_t>(n));
      return;
    }
  };
  // The next piece: bytes up to and including a line feed, at most 65,537 bytes.
  auto next_piece = [&]() -> std::optional<std::string> {
    while (true) {
      auto nl = buffer.find('\n');
      if (nl != std::string::npos && nl < max_piece) {
        std::string piece = buffer.substr(0, nl + 1);
        buffer.erase(0, nl + 1);
        return piece;
      }
      if (buffer.size() >= max_piece) {
        std::string piece = buffer.substr(0, max_piece);
        buffer.erase(0, max_piece);
        return piece;
      }
      if (eof) {
        if (buffer.empty()) return std::nullopt;
        std::string piece = std::move(buffer);
        buffer.clear();
        return piece;
      }
      fill();
    }
  };
  while (auto piece = next_piece()) {
    if (piece->size() == max_piece && piece->back() != '\n') {
      bool ended = false;
      while (auto rest = next_piece()) {
        if (rest->back() == '\n') {
          ended = true;
          break;
        }
      }
      if (!ended) break;
      continue;
    }
    std::string line(text::trim(text::lossy_utf8(*piece)));
    if (line.empty()) continue;
    channel.send(std::move(line));
  }
  channel.close();
}

std::shared_ptr<LineChannel> spawn_stdin_reader() {
  auto channel = std::make_shared<LineChannel>();
  try {
    std::thread([channel] { stdin_line_reader(STDIN_FILENO, *channel); }).detach();
  } catch (const std::exception&) {
    std::fprintf(stderr, "failed to spawn thread\n");
    std::abort();
  }
  return channel;
}

bool write_stdout_line(std::string_view line) {
  static std::mutex stdout_lock;
  std::lock_guard lock(stdout_lock);
  bool ok = std::fwrite(line.data(), 1, line.size(), stdout) == line.size();
  ok = std::fputc('\n', stdout) != EOF && ok;
  ok = std::fflush(stdout) == 0 && ok;
  return ok;
}

void log_line_sink(std::string_view line) {
  std::string out(line);
  out.push_back('\n');
  std::fwrite(out.data(), 1, out.size(), stderr);
}

void drop_event_sink(std::string_view, const Json&) {}

}  // namespace pellakin::rt
