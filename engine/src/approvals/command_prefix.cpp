#include "engine/src/approvals/command_prefix.hpp"

#include <algorithm>

#include "engine/src/approvals/paths.hpp"

namespace pellakin::approvals {
namespace {

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool plain_char(char c) { return ascii_alnum(c) || std::string_view("._+:@/-,=%").find(c) != std::string_view::npos; }

constexpr std::string_view refused_programs[] = {
    ".",        "at",       "bash",     "brew",      "builtin",  "bunx",     "chflags",   "chgrp",     "chmod",
    "chown",    "command",  "cp",       "crontab",   "csh",      "curl",     "dash",      "dd",        "defaults",
    "diskutil", "doas",     "docker",   "env",       "eval",     "exec",     "find",      "fish",      "ftp",
    "gh",       "halt",     "install",  "ionice",    "kill",     "killall",  "ksh",       "kubectl",   "launchctl",
    "ln",       "mkfs",     "mount",    "mv",        "nc",       "ncat",     "netcat",    "nice",      "nohup",
    "npx",      "open",     "osascript", "pkill",    "reboot",   "rm",       "rmdir",     "rsync",     "scp",
    "security", "sftp",     "sh",       "shred",     "shutdown", "source",   "srm",       "ssh",       "su",
    "sudo",     "tcsh",     "tee",      "telnet",    "time",     "timeout",  "truncate",  "umount",    "uvx",
    "watch",    "wget",     "xargs",    "zsh",       "awk",      "ed",       "emacs",     "expect",    "gawk",
    "java",     "mysql",    "nawk",     "nvim",      "psql",     "pwsh",     "redis-cli", "screen",    "script",
    "sed",      "socat",    "sqlite3",  "tclsh",     "tmux",     "vi",       "vim",       "wish",      "arch",
    "asdf",     "caffeinate", "chroot", "conda",     "direnv",   "dtruss",   "flock",     "gdb",       "hyperfine",
    "lldb",     "mise",     "nix-shell", "parallel", "pipx",     "rustup",   "sandbox-exec", "setsid", "stdbuf",
    "strace",
};
static_assert(std::size(refused_programs) == 118);

bool refused_subcommand(std::string_view tool, std::string_view sub) {
  if (tool == "git") {
    return one_of(sub, {"branch", "checkout", "clean", "config", "filter-branch", "gc", "push", "rebase", "reflog",
                        "remote", "reset", "restore", "rm", "stash", "submodule", "switch", "tag", "update-ref",
                        "worktree"});
  }
  if (tool == "cargo") return one_of(sub, {"install", "login", "logout", "owner", "publish", "uninstall", "yank"});
  if (tool == "go") return one_of(sub, {"get", "install", "run"});
  if (tool == "deno") return one_of(sub, {"install", "eval", "run"});
  if (tool == "uv") return one_of(sub, {"add", "pip", "publish", "run", "tool"});
  if (tool == "poetry") return one_of(sub, {"add", "publish", "remove", "run"});
  return false;
}

}  // namespace

std::optional<std::vector<PrefixWord>> shell_words(std::string_view command) {
  if (command.find_first_of(";&|<>`$(){}\\\n\r") != std::string_view::npos) return std::nullopt;
  std::vector<PrefixWord> words;
  bool open = false;
  char quote = 0;
  for (char c : command) {
    if (quote) {
      if (c == quote) {
        quote = 0;
      } else {
        words.back().text += c;
      }
      continue;
    }
    if (c == ' ' || c == '\t') {
      open = false;
    } else if (c == '"' || c == '\'') {
      if (!open) words.emplace_back();
      open = true;
      words.back().plain = false;
      quote = c;
    } else {
      if (!open) words.emplace_back();
      open = true;
      words.back().text += c;
      if (!plain_char(c)) words.back().plain = false;
    }
  }
  if (quote) return std::nullopt;
  return words;
}

std::optional<std::string> subcommand_word(const PrefixWord* word) {
  if (!word || !word->plain || word->text.empty()) return std::nullopt;
  char first = word->text[0];
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z'))) return std::nullopt;
  if (word->text.find_first_of("/=") != std::string::npos) return std::nullopt;
  return word->text;
}

std::optional<std::string> command_rule_prefix(std::string_view command) {
  auto words = shell_words(command);
  if (!words || words->empty()) return std::nullopt;
  std::size_t i = 0;
  while (i < words->size()) {
    const std::string& t = (*words)[i].text;
    std::size_t eq = t.find('=');
    if (eq == std::string::npos ||
        !one_of(std::string_view(t).substr(0, eq), {"CI", "COLUMNS", "FORCE_COLOR", "LANG", "LC_ALL", "NO_COLOR",
                                                    "NODE_ENV", "PYTHONUNBUFFERED", "RUST_BACKTRACE", "RUST_LOG",
                                                    "TERM"})) {
      break;
    }
    ++i;
  }
  if (i >= words->size()) return std::nullopt;
  auto word_at = [&](std::size_t k) { return k < words->size() ? &(*words)[k] : nullptr; };
  const PrefixWord& program = (*words)[i];
  if (!program.plain || program.text.find('=') != std::string::npos || program.text.starts_with('-')) {
    return std::nullopt;
  }
  std::size_t slash = program.text.rfind('/');
  std::string_view base = slash == std::string::npos ? std::string_view(program.text)
                                                     : std::string_view(program.text).substr(slash + 1);
  if (base.empty()) return std::nullopt;
  if (std::find(std::begin(refused_programs), std::end(refused_programs), base) != std::end(refused_programs)) {
    return std::nullopt;
  }
  std::string_view stem = base;
  while (!stem.empty() && ((stem.back() >= '0' && stem.back() <= '9') || stem.back() == '.')) stem.remove_suffix(1);

  std::vector<std::string> prefix{program.text};
  if (one_of(stem, {"irb", "jshell", "lua", "luajit", "node", "nodejs", "perl", "php", "pypy", "python", "R",
                    "Rscript", "ruby"})) {
    const PrefixWord* flag = word_at(i + 1);
    if (!flag || flag->text != "-m") return std::nullopt;
    auto module = subcommand_word(word_at(i + 2));
    if (!module || one_of(*module, {"ensurepip", "http.server", "pip", "venv"})) return std::nullopt;
    prefix.push_back("-m");
    prefix.push_back(*module);
  } else if (one_of(base, {"bun", "cargo", "deno", "dotnet", "git", "go", "make", "npm", "pip", "pip3", "pnpm",
                           "poetry", "swift", "uv", "yarn"})) {
    auto sub = subcommand_word(word_at(i + 1));
    if (!sub || refused_subcommand(base, *sub)) return std::nullopt;
    bool package_runner = one_of(base, {"bun", "npm", "pnpm", "yarn"});
    if (package_runner && one_of(*sub, {"add", "adduser", "config", "dlx", "exec", "global", "i", "install", "link",
                                        "login", "publish", "remove", "rm", "token", "uninstall", "unpublish", "x"})) {
      return std::nullopt;
    }
    if (base.starts_with("pip") && !one_of(*sub, {"check", "freeze", "list", "show"})) return std::nullopt;
    prefix.push_back(*sub);
    if (package_runner && (*sub == "run" || *sub == "run-script")) {
      auto script = subcommand_word(word_at(i + 2));
      if (!script) return std::nullopt;
      prefix.push_back(*script);
    }
  }
  std::string out;
  for (const auto& p : prefix) {
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

}  // namespace pellakin::approvals
