#include "engine/src/tunnel/child_output.hpp"

#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/text/utf8.hpp"
#include "engine/src/rt/tunnel_groups.hpp"

namespace pellakin::tunnel {

std::string clean_output_line(std::string_view decoded) {
  std::string kept;
  std::size_t pos = 0;
  while (pos < decoded.size()) {
    char32_t cp = text::next_code_point(decoded, pos);
    if (cp == 27) {
      if (pos < decoded.size() && decoded[pos] == '[') {
        ++pos;
        while (pos < decoded.size()) {
          char c = decoded[pos++];
          if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) break;
        }
      }
      continue;
    }
    if (cp < 32 || (cp >= 127 && cp <= 159)) continue;
    text::append_code_point(kept, cp);
  }
  return text::copy_n_chars(text::trim(kept), 200);
}

void OutputRing::push(std::string line) {
  std::lock_guard guard(lock_);
  lines_.push_back(std::move(line));
  if (lines_.size() > 12) lines_.pop_front();
}

std::string OutputRing::summary() const {
  std::lock_guard guard(lock_);
  if (lines_.empty()) return "no output";
  auto from = lines_.size() > 4 ? lines_.end() - 4 : lines_.begin();
  return fmt::format("{}", fmt::join(from, lines_.end(), " | "));
}

void stop_tunnel_child(process::Child& child) {
  pid_t group = child.pgid();
  child.kill();
  (void)child.wait();
  if (group > 1) rt::unregister_tunnel_group(group);
}

std::string whole_seconds_text(std::chrono::milliseconds d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return std::to_string(s < 1 ? 1 : s);
}

void read_output_lines(UniqueFd pipe, const std::function<void(const std::string&)>& on_line) {
  constexpr std::size_t line_cap = 8192;
  std::string line;
  bool full = false;
  char buf[8192];
  for (;;) {
    ssize_t got = ::read(pipe.get(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (ssize_t i = 0; i < got; ++i) {
      if (buf[i] == '\n') {
        on_line(text::lossy_utf8(line));
        line.clear();
        full = false;
      } else if (!full) {
        line.push_back(buf[i]);
        full = line.size() >= line_cap;
      }
    }
  }
  if (!line.empty()) on_line(text::lossy_utf8(line));
}

}  // namespace pellakin::tunnel
