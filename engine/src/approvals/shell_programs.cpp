// The shell policy's rule table: refused programs, read-only programs, project tools and the
// programs whose arguments decide.
#include <algorithm>

#include "base/text/utf8.hpp"
#include "engine/src/approvals/paths.hpp"
#include "engine/src/approvals/shell_rules.hpp"
#include "base/text/split.hpp"

namespace pellakin::approvals {
namespace {

ShellVerdict ask_unless(bool allowed) { return allowed ? ShellVerdict::allow() : ShellVerdict::ask(); }

bool outside_or_unknown(PathPlace p) { return p == PathPlace::outside || p == PathPlace::unknown; }

constexpr std::string_view read_only_programs[] = {
    "ls",       "cat",    "head",   "tail",      "wc",        "grep",      "egrep",    "fgrep",    "pwd",
    "echo",     "printf", "true",   "false",     "test",      "[",         "which",    "type",     "file",
    "stat",     "du",     "df",     "diff",      "cmp",       "cut",       "tr",       "basename", "dirname",
    "realpath", "readlink", "date", "printenv",  "uname",     "whoami",    "id",       "hostname", "sleep",
    "seq",      "hexdump", "od",    "strings",   "nl",        "column",    "sha1sum",  "sha256sum", "sha512sum",
    "shasum",   "md5",    "md5sum", "cksum",     "jq",        "comm",      "paste",    "fold",     "rev",
    "tac",      "expr",   "ps",     "nproc",     "arch",      "sw_vers",   "locale",   "tput",     "less",
    "more",     "bat",    "colordiff", ":",
};

constexpr std::string_view project_tools[] = {
    "pytest",   "py.test",     "jest",       "vitest",     "mocha",        "ava",        "tsc",      "eslint",
    "prettier", "biome",       "ruff",       "mypy",       "pyright",      "black",      "isort",    "flake8",
    "pylint",   "tox",         "nox",        "rspec",      "phpunit",      "ctest",      "swiftlint", "swiftformat",
    "golangci-lint", "gofmt",  "goimports",  "rustfmt",    "clang-format", "shellcheck", "stylua",   "ktlint",
    "cmake",    "ninja",       "meson",      "rustc",      "gcc",          "g++",        "clang",    "clang++",
    "cc",       "c++",         "javac",      "kotlinc",    "tsx",          "ts-node",    "playwright", "cypress",
    "turbo",    "nx",          "lerna",      "vite",       "webpack",      "rollup",     "esbuild",  "patch",
    "unzip",    "tar",         "gzip",       "gunzip",     "zip",          "mktemp",     "cargo-nextest",
};

template <std::size_t N>
bool in_table(const std::string_view (&table)[N], std::string_view name) {
  return std::find(std::begin(table), std::end(table), name) != std::end(table);
}

ShellVerdict project_tool_verdict(const PolicyContext& ctx, Words args, const CurrentFolder& current) {
  ShellVerdict v;
  for (const ShellWord* w : positional_args(args)) {
    const std::string& t = w->text;
    if (t.find('/') == std::string::npos && !t.starts_with('~') && t != "..") continue;
    v = merge_verdicts(std::move(v), ask_unless(!outside_or_unknown(classify_path(ctx, current, *w))));
  }
  return v;
}

std::string_view last_component(std::string_view t) {
  std::size_t slash = t.rfind('/');
  return slash == std::string_view::npos ? t : t.substr(slash + 1);
}

std::string parent_path(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

ShellVerdict removal_verdict(const PolicyContext& ctx, Words args, const CurrentFolder& current) {
  ShellVerdict v;
  for (const ShellWord* w : positional_args(args)) {
    std::string_view last = last_component(w->text);
    bool bare_glob = !last.empty() && last.find_first_not_of("*?.") == std::string_view::npos;
    auto resolved = resolve_policy_path(ctx, current, *w);
    bool git_internals = false;
    if (resolved) {
      for (const auto& c : text::split(*resolved, '/')) git_internals = git_internals || c == ".git";
    }
    ShellVerdict one;
    switch (classify_path(ctx, current, *w)) {
      case PathPlace::inside_root:
        if (git_internals) {
          one = ShellVerdict::ask();
        } else if (bare_glob && resolved &&
                   std::any_of(ctx.roots.begin(), ctx.roots.end(),
                               [&](const std::string& r) { return path_eq(parent_path(*resolved), r); })) {
          one = ShellVerdict::ask();
        }
        break;
      case PathPlace::root:
        one = ShellVerdict::ask();
        break;
      default:
        one = write_target_verdict(ctx, current, *w);
    }
    v = merge_verdicts(std::move(v), std::move(one));
  }
  return v;
}

ShellVerdict writing_verdict(const PolicyContext& ctx, std::string_view name, Words args, const CurrentFolder& current) {
  std::vector<ShellWord> written;
  bool options = true;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const ShellWord& a = args[i];
    if (options && a.text == "--") {
      options = false;
      continue;
    }
    if (options && is_option_word(a)) {
      if (one_of(a.text, {"-m", "-s", "-r", "-t", "--reference"})) {
        if (i + 1 < args.size()) {
          if (name == "mv" && a.text == "-t") written.push_back(args[i + 1]);
          ++i;
        }
      }
      continue;
    }
    written.push_back(a);
  }
  if (one_of(name, {"chmod", "chown", "chgrp"}) && !written.empty()) written.erase(written.begin());
  return write_targets_verdict(ctx, current, written);
}

ShellVerdict copy_verdict(const PolicyContext& ctx, Words args, const CurrentFolder& current) {
  for (const auto& a : args) {
    if (!is_option_word(a) && a.text.find(':') != std::string::npos) return ShellVerdict::ask();
  }
  std::vector<ShellWord> destinations;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i].text == "-t" || args[i].text == "--target-directory") destinations.push_back(args[i + 1]);
  }
  if (destinations.empty()) {
    auto p = positional_args(args);
    if (!p.empty()) destinations.push_back(*p.back());
  }
  return write_targets_verdict(ctx, current, destinations);
}

// The part of an option word after its prefix, with the word's flags.
ShellWord word_after(const ShellWord& w, std::size_t prefix) {
  ShellWord out = w;
  out.text = w.text.substr(prefix);
  return out;
}

ShellVerdict dd_verdict(const PolicyContext& ctx, Words args, const CurrentFolder& current) {
  for (const auto& a : args) {
    if (!a.text.starts_with("of=")) continue;
    ShellVerdict v = write_target_verdict(ctx, current, word_after(a, 3));
    return v.kind == ShellVerdict::Kind::allow ? ShellVerdict::ask() : v;
  }
  return ShellVerdict::ask();
}

ShellVerdict sort_verdict(const PolicyContext& ctx, Words args, const CurrentFolder& current) {
  ShellVerdict v;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i].text == "-o" && i + 1 < args.size()) {
      v = merge_verdicts(std::move(v), write_target_verdict(ctx, current, args[i + 1]));
    } else if (args[i].text.starts_with("--output=")) {
      v = merge_verdicts(std::move(v), write_target_verdict(ctx, current, word_after(args[i], 9)));
    }
  }
  return v;
}

ShellVerdict cd_verdict(const PolicyContext& ctx, Words args, CurrentFolder& current) {
  const ShellWord* target = first_positional(args);
  if (!target || target->text == "-") {
    current.reset();
    return ShellVerdict::ask();
  }
  PathPlace place = classify_path(ctx, current, *target);
  if (place == PathPlace::root || place == PathPlace::inside_root) {
    current = resolve_policy_path(ctx, current, *target);
    return ShellVerdict::allow();
  }
  current.reset();
  return ShellVerdict::ask();
}

ShellVerdict npm_verdict(Words args) {
  const ShellWord* sub = first_positional(args);
  if (!sub) return ShellVerdict::allow();
  if (one_of(sub->text, {"t", "ls", "tst", "run", "why", "test", "list", "view", "help", "pack", "stop", "start",
                         "explain", "version", "restart", "outdated", "run-script"})) {
    return ask_unless(!has_any_option(args, {"-g", "--global"}));
  }
  return ShellVerdict::ask();
}

ShellVerdict package_runner_verdict(Words args) {
  const ShellWord* sub = first_positional(args);
  if (!sub) return ask_unless(has_any_option(args, {"-v", "--version", "-h", "--help"}));
  if (one_of(sub->text, {"install", "i",      "add",    "ci",      "update",    "up",        "upgrade",
                         "remove",  "rm",     "uninstall", "un",   "link",      "unlink",    "publish",
                         "dlx",     "create", "init",   "global",  "x",         "exec",      "login",
                         "logout",  "adduser", "config", "cache",  "audit",     "dedupe",    "prune",
                         "rebuild", "deprecate", "dist-tag", "owner", "token",  "unpublish", "set",
                         "self-update", "patch-commit"})) {
    return ShellVerdict::ask();
  }
  return ask_unless(!has_any_option(args, {"-g", "--global"}));
}

ShellVerdict cargo_verdict(Words args) {
  for (const ShellWord* w : positional_args(args)) {
    if (w->text.starts_with('+')) continue;
    return ask_unless(one_of(w->text, {"test", "t", "check", "c", "build", "b", "clippy", "fmt", "run", "r", "bench",
                                       "doc", "tree", "metadata", "nextest", "locate-project", "verify-project",
                                       "pkgid", "version", "help", "expand", "llvm-cov", "miri"}));
  }
  return ShellVerdict::allow();
}

ShellVerdict go_verdict(Words args) {
  const ShellWord* sub = first_positional(args);
  return ask_unless(!sub || one_of(sub->text, {"vet", "run", "fmt", "env", "doc", "test", "list", "help", "build",
                                               "version"}));
}

ShellVerdict deno_verdict(Words args) {
  const ShellWord* sub = first_positional(args);
  return ask_unless(sub && one_of(sub->text, {"fmt", "doc", "check", "bench", "test", "lint"}));
}

ShellVerdict make_verdict(const PolicyContext& ctx, Words args, const CurrentFolder& current) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i].text == "-C" && outside_or_unknown(classify_path(ctx, current, args[i + 1]))) {
      return ShellVerdict::ask();
    }
  }
  for (const ShellWord* w : positional_args(args)) {
    if (one_of(w->text, {"install", "uninstall", "deploy", "publish", "release", "push", "upload", "dist-upload"})) {
      return ShellVerdict::ask();
    }
  }
  return ShellVerdict::allow();
}

ShellVerdict build_tool_verdict(std::string_view name, Words args) {
  auto p = positional_args(args);
  if (p.empty()) return ShellVerdict::ask();
  for (const ShellWord* w : p) {
    bool task_path = w->text.find(':') != std::string::npos;
    if (task_path && name == "mvn") return ShellVerdict::ask();
    bool known = one_of(w->text, {"test", "build", "check", "compile", "assemble", "clean", "lint", "verify",
                                  "package", "format", "fmt", "analyze", "run", "version", "--version"});
    if (!known && !task_path) return ShellVerdict::ask();
  }
  return ShellVerdict::allow();
}

// Rule 5: the programs with a rule of their own; nothing for other names.
std::optional<ShellVerdict> own_rule(const PolicyContext& ctx, std::string_view name, Words args,
                                     CurrentFolder& current) {
  if (name == "for" || name == "select") return ShellVerdict::allow();
  if (name == "xxd" || name == "uniq") {
    auto p = positional_args(args);
    return p.size() >= 2 ? write_target_verdict(ctx, current, *p[1]) : ShellVerdict::allow();
  }
  if (one_of(name, {"rg", "ag", "ack"})) return ask_unless(!has_any_option(args, {"--pre", "--pre-glob"}));
  if (name == "fd" || name == "fdfind") return ask_unless(!has_any_option(args, {"-x", "--exec", "-X", "--exec-batch"}));
  if (name == "tree") return ask_unless(!has_any_option(args, {"-o"}));
  if (name == "find") {
    return ask_unless(!has_any_option(
        args, {"-delete", "-exec", "-execdir", "-ok", "-okdir", "-fprint", "-fprint0", "-fprintf", "-fls"}));
  }
  if (name == "yq") {
    return ask_unless(std::none_of(args.begin(), args.end(), [](const ShellWord& a) {
      return a.text == "-i" || (text::char_count(a.text) >= 9 && a.text.starts_with("--inplace"));
    }));
  }
  if (one_of(name, {"rm", "rmdir", "unlink"})) return removal_verdict(ctx, args, current);
  if (one_of(name, {"mv", "mkdir", "touch", "chmod", "chown", "chgrp", "tee", "truncate"})) {
    return writing_verdict(ctx, name, args, current);
  }
  if (one_of(name, {"cp", "ln", "rsync", "install"})) return copy_verdict(ctx, args, current);
  if (name == "dd") return dd_verdict(ctx, args, current);
  if (name == "sort") return sort_verdict(ctx, args, current);
  if (name == "cd") return cd_verdict(ctx, args, current);
  if (name == "git") return git_verdict(ctx, args, current);
  if (name == "npm") return npm_verdict(args);
  if (one_of(name, {"npx", "pnpx", "bunx"})) return ShellVerdict::ask();
  if (one_of(name, {"bun", "pnpm", "yarn"})) return package_runner_verdict(args);
  if (name == "cargo") return cargo_verdict(args);
  if (name == "go") return go_verdict(args);
  if (name == "deno") return deno_verdict(args);
  if (name == "node") return node_verdict(ctx, args, current);
  if (one_of(name, {"awk", "gawk", "mawk", "nawk"})) return awk_verdict(args);
  if (name == "sed" || name == "gsed") return sed_verdict(ctx, args, current);
  if (one_of(name, {"make", "gmake", "just", "task", "rake"})) return make_verdict(ctx, args, current);
  if (one_of(name, {"mvn", "sbt", "mix", "zig", "swift", "dart", "gradle", "dotnet", "gradlew", "flutter"})) {
    return build_tool_verdict(name, args);
  }
  return std::nullopt;
}

}  // namespace

bool is_option_word(const ShellWord& word) {
  return !word.expanded && word.text.size() >= 2 && word.text.starts_with('-');
}

std::vector<const ShellWord*> positional_args(Words args) {
  std::vector<const ShellWord*> out;
  bool options = true;
  for (const auto& a : args) {
    if (options && a.text == "--") {
      options = false;
      continue;
    }
    if (!options || !is_option_word(a)) out.push_back(&a);
  }
  return out;
}

const ShellWord* first_positional(Words args) {
  auto p = positional_args(args);
  return p.empty() ? nullptr : p.front();
}

bool has_any_option(Words args, std::initializer_list<std::string_view> options) {
  for (const auto& a : args) {
    for (std::string_view o : options) {
      if (a.text == o) return true;
      if (o.size() >= 2 && o.starts_with("--") && a.text.size() > o.size() && a.text.starts_with(o) &&
          a.text[o.size()] == '=') {
        return true;
      }
    }
  }
  return false;
}

bool is_read_only_program(std::string_view name) { return in_table(read_only_programs, name); }

ShellVerdict script_verdict(const PolicyContext& ctx, const CurrentFolder& current, const ShellWord& word) {
  return ask_unless(!outside_or_unknown(classify_path(ctx, current, word)));
}

ShellVerdict program_verdict(const PolicyContext& ctx, std::string_view name, Words args, CurrentFolder& current,
                             int depth, ProgramNames& names) {
  if (one_of(name, {"sudo", "doas", "su", "pkexec", "runas"})) {
    return ShellVerdict::deny("Commands that raise privileges (sudo and the like) are not allowed.");
  }
  if (name.starts_with("mkfs") ||
      one_of(name, {"shutdown", "reboot", "halt", "poweroff", "diskutil", "launchctl", "crontab", "fdisk", "csrutil",
                    "nvram", "systemctl", "scutil", "dscl", "spctl", "tmutil"})) {
    return ShellVerdict::deny(std::string(name) + " changes the system, not the project.");
  }
  if (is_read_only_program(name)) return ShellVerdict::allow();
  if (in_table(project_tools, name)) return project_tool_verdict(ctx, args, current);
  if (auto v = own_rule(ctx, name, args, current)) return std::move(*v);
  if (is_python_name(name) || name == "py") return python_verdict(ctx, args, current);
  if (one_of(name, {"sh", "bash", "zsh", "dash", "ksh"})) return shell_verdict(ctx, args, current);
  if (auto v = wrapper_verdict(ctx, name, args, current, depth, names)) return std::move(*v);
  return ShellVerdict::ask();
}

}  // namespace pellakin::approvals
