#include "engine/src/coding_git/git_output.hpp"

#include <algorithm>
#include <filesystem>

#include "base/fs/regular_file.hpp"
#include "base/text/utf8.hpp"
#include "base/text/whole_integer.hpp"
#include "engine/src/rt/redact.hpp"
#include "engine/src/sandbox/start_refusal.hpp"

namespace pellakin::coding_git {

rt::Task<Result<process::CommandOutput>> git_output(std::string folder, std::vector<std::string> leading,
                                                    std::vector<std::string> args, std::chrono::milliseconds limit) {
  process::Command command = git_read_command(folder, leading, args);
  co_return co_await process::command_output(std::move(command), limit);
}

std::chrono::milliseconds git_time_left(std::chrono::steady_clock::time_point deadline,
                                        std::chrono::milliseconds limit) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return std::clamp(left, std::chrono::milliseconds(0), limit);
}

rt::Task<std::optional<std::string>> git_output_text(std::string folder, std::vector<std::string> leading,
                                                     std::vector<std::string> args) {
  process::Command command = git_read_command(folder, leading, args);
  auto output = co_await process::command_output(std::move(command), git_long_limit);
  if (!output || !output->success()) co_return std::nullopt;
  co_return std::move(output->out);
}

rt::Task<Result<std::string>> run_git_capture(std::string folder, std::vector<std::string> leading,
                                              std::vector<std::string> args) {
  auto output = co_await git_output(std::move(folder), std::move(leading), std::move(args));
  if (!output) co_return std::unexpected(output.error());
  if (!output->success()) co_return fail(git_output_lines(*output));
  co_return std::move(output->out);
}

std::optional<int64_t> git_integer(std::string_view text) { return text::parse_integer<int64_t>(text::trim(text)); }

std::vector<std::string> non_blank_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!text::trim(line).empty()) lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return lines;
}

std::string git_output_lines(const process::CommandOutput& output) {
  // The sandbox program's own refusal is told in one sentence of ours, not in the kernel's words.
  if (auto refused = sandbox::sandbox_start_refusal(output.code, output.err, "git")) return std::move(*refused);
  // A partial clone's missing object: no git of ours fetches one (see refuse_git_transport).
  if (output.err.find("lazy fetching disabled") != std::string::npos)
    return "This repository lacks an object git needs here (a partial clone's missing object), and the engine's git "
           "fetches no missing object, so nothing was done";
  std::string_view stream = text::trim(output.err).empty() ? std::string_view(output.out) : std::string_view(output.err);
  std::vector<std::string> lines = non_blank_lines(stream);
  std::size_t first = lines.size() > 8 ? lines.size() - 8 : 0;
  std::string joined;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) joined.push_back('\n');
    joined += lines[i];
  }
  return rt::redact_secrets(joined);
}

rt::Task<std::optional<std::string>> git_symbolic_ref(std::string folder, std::vector<std::string> leading) {
  // The full name: `--short` gives "heads/main" where a tag is named "main" too, and a HEAD
  // naming anything but a branch (a tag, say) is no branch to push or track.
  std::vector<std::string> args = {"symbolic-ref", "-q", "HEAD"};
  auto out = co_await git_output_text(std::move(folder), std::move(leading), std::move(args));
  if (!out) co_return std::nullopt;
  std::string_view name = text::trim(*out);
  if (!name.starts_with("refs/heads/")) co_return std::nullopt;
  name.remove_prefix(std::string_view("refs/heads/").size());
  if (name.empty()) co_return std::nullopt;
  co_return std::string(name);
}

std::optional<std::string> checked_out_branch(const std::string& git_dir) {
  auto text = fs::read_regular_file_within(std::filesystem::path(git_dir) / "HEAD", 4096);
  if (!text || !*text) return std::nullopt;
  constexpr std::string_view prefix = "ref: refs/heads/";
  std::string_view head = text::trim(**text);
  if (!head.starts_with(prefix)) return std::nullopt;
  return std::string(head.substr(prefix.size()));
}

}  // namespace pellakin::coding_git
