#include "engine/src/approvals/allowed_command.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "base/text/utf8.hpp"

namespace pellakin::approvals {
namespace {

constexpr std::string_view printable_message = "An allowed command must be printable ASCII on one line";
constexpr std::string_view forbidden_chars = ";&|`$<>()*?[]{}:'\"\\!#~=";

// Programs that take the command to run, or code to run, as their arguments.
constexpr auto bare_programs = std::to_array<std::string_view>({
    "bash", "sh",      "zsh",     "dash",    "ksh",  "fish",  "env",       "sudo", "doas",   "su",   "eval",
    "exec", "xargs",   "nohup",   "time",    "timeout", "nice", "command", "builtin", "source", ".",  "python",
    "python3", "node", "perl",    "ruby",    "php",  "deno",  "bun",       "npx",  "pnpx",   "bunx", "osascript",
    "uv",   "poetry",  "pipenv",  "git",     "npm",  "pnpm",  "yarn",      "cargo", "go",    "make", "rm"});
static_assert(bare_programs.size() == 44);

// The same for programs that run arbitrary commands through an option or a script of theirs:
// find -exec, awk's system(), sed's e command, remote shells and container runners, runners of
// other commands, and further interpreters and shells.
constexpr auto also_bare = std::to_array<std::string_view>({
    "find",  "awk",    "gawk",   "mawk",   "nawk",   "sed",    "ssh",   "rsh",     "mosh",    "scp",
    "sftp",  "rsync",  "docker", "podman", "kubectl", "nsenter", "chroot", "unshare", "setsid", "flock",
    "watch", "stdbuf", "strace", "script", "expect", "busybox", "tclsh", "lua",     "luajit",  "Rscript",
    "julia", "pwsh",   "csh",    "tcsh",   "ash",    "mksh",   "python2", "pypy3",  "irb"});

bool is_control(char32_t cp) { return cp < 32 || (cp >= 127 && cp <= 159); }

std::string_view unwrap_bash_form(std::string_view text) {
  constexpr std::string_view open = "Bash(";
  if (!text.starts_with(open)) return text;
  std::string_view inner = text.substr(open.size());
  if (inner.size() >= 3 && text.ends_with(":*)")) return text::trim(inner.substr(0, inner.size() - 3));
  if (text.size() > open.size() && text.ends_with(")")) return text::trim(inner.substr(0, inner.size() - 1));
  return text;
}

std::string join_words(std::string_view text) {
  std::string out;
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    if (!out.empty()) out.push_back(' ');
    out += word;
    word.clear();
  };
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t start = pos;
    char32_t cp = text::next_code_point(text, pos);
    if (text::is_unicode_space(cp)) {
      flush();
    } else {
      word.append(text.substr(start, pos - start));
    }
  }
  flush();
  return out;
}

}  // namespace

bool runs_anything_bare(std::string_view command) {
  return std::find(bare_programs.begin(), bare_programs.end(), command) != bare_programs.end() ||
         std::find(also_bare.begin(), also_bare.end(), command) != also_bare.end();
}

Result<std::string> validate_allowed_command(std::string_view entry) {
  for (std::size_t pos = 0; pos < entry.size();) {
    if (is_control(text::next_code_point(entry, pos))) return fail(std::string(printable_message));
  }
  std::string command = join_words(unwrap_bash_form(text::trim(entry)));
  std::size_t chars = text::char_count(command);
  if (chars < 1 || chars > 80) return fail("An allowed command must be 1 to 80 characters");
  for (char c : command) {
    if (c < 32 || c > 126) return fail(std::string(printable_message));
  }
  for (char c : command) {
    if (forbidden_chars.find(c) != std::string_view::npos) return failf("An allowed command must not contain {}", c);
  }
  if (command.starts_with('-') || runs_anything_bare(command)) {
    return failf("\"{}\" would allow too much: add the subcommand too", command);
  }
  return command;
}

}  // namespace pellakin::approvals
