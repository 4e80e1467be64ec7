#include "desktop/src/video/ffmpeg_run.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "base/text/utf8.hpp"
#include "desktop/src/video/probe.hpp"

namespace pellakin::desktop::video {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

Result<process::Child> start_ffmpeg(const std::filesystem::path& ffmpeg, const std::vector<std::string>& args,
                                    process::Stdio out) {
  process::Command command(ffmpeg.string());
  command.args(args).std_in(process::Stdio::null).std_out(out).std_err(process::Stdio::pipe);
  auto child = command.spawn();
  if (!child) return fail(could_not_run_ffmpeg(ffmpeg, child.error()));
  return std::move(*child);
}

std::string start_failure_reason(const std::filesystem::path& program, std::string why) {
  if (auto prefix = program.string() + ": "; why.starts_with(prefix)) why.erase(0, prefix.size());
  return why;
}

std::string could_not_run_ffmpeg(const std::filesystem::path& ffmpeg, std::string why) {
  return fmt::format("could not run ffmpeg: {}", start_failure_reason(ffmpeg, std::move(why)));
}

std::string ffmpeg_stderr_tail(UniqueFd fd) {
  if (!fd) return {};
  std::string bytes;
  char buf[16384];
  for (;;) {
    ssize_t got = ::read(fd.get(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return {};
    if (got == 0) break;
    bytes.append(buf, static_cast<std::size_t>(got));
  }
  fd.reset();
  if (!text::is_valid_utf8(bytes)) return {};
  return text_tail(bytes, 400);
}

Result<std::unique_ptr<StderrDrain>> StderrDrain::start(UniqueFd fd) {
  std::unique_ptr<StderrDrain> drain(new StderrDrain());
  try {
    drain->thread_ = std::thread([text = drain->text_, fd = std::move(fd)]() mutable {
      *text = ffmpeg_stderr_tail(std::move(fd));
    });
  } catch (const std::system_error& e) {
    return failf("could not read ffmpeg's messages: {}", e.what());
  }
  return drain;
}

StderrDrain::~StderrDrain() { leave(); }

std::string StderrDrain::join() {
  if (!thread_.joinable()) return {};
  thread_.join();
  return *text_;
}

void StderrDrain::leave() {
  if (thread_.joinable()) thread_.detach();
}

std::optional<double> number_after_marker(std::string_view text, std::string_view marker) {
  const auto at = text.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  auto rest = text.substr(at + marker.size());
  std::size_t start = 0;
  while (start < rest.size() && is_space(rest[start])) ++start;
  std::size_t end = start;
  while (end < rest.size() && !is_space(rest[end])) ++end;
  if (end == start) return std::nullopt;
  const std::string word(rest.substr(start, end - start));
  if (word.find_first_of("xX") != std::string::npos) return std::nullopt;  // strtod reads hex too
  char* stop = nullptr;
  errno = 0;
  const double value = std::strtod(word.c_str(), &stop);
  if (stop != word.c_str() + word.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::string byte_tail(std::string_view text, std::size_t n) {
  auto trimmed = text::trim(text);
  if (trimmed.size() <= n) return std::string(trimmed);
  std::size_t at = trimmed.size() - n;
  while (at < trimmed.size() && (static_cast<unsigned char>(trimmed[at]) & 0xC0) == 0x80) ++at;
  return std::string(trimmed.substr(at));
}

}  // namespace pellakin::desktop::video
