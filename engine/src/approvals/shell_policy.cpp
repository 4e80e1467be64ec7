#include "engine/src/approvals/shell_policy.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/text/utf8.hpp"
#include "engine/src/approvals/paths.hpp"
#include "engine/src/approvals/shell_rules.hpp"

namespace pellakin::approvals {
namespace {

constexpr std::string_view download_message = "This downloads code and runs it. Download it, read it, then run it.";

constexpr std::string_view reserved_words[] = {"{",    "}",  "!",    "if",    "then", "else", "elif",
                                               "do",   "while", "until", "fi", "done", "esac"};

bool is_reserved(std::string_view w) {
  return std::find(std::begin(reserved_words), std::end(reserved_words), w) != std::end(reserved_words);
}

bool is_download_tool(std::string_view n) {
  for (std::string_view d : {"curl", "wget", "fetch", "http", "https", "aria2c", "xh"}) {
    if (n == d) return true;
  }
  return false;
}

bool is_code_runner(std::string_view n) {
  for (std::string_view r : {"sh", "bash", "zsh", "dash", "ksh", "fish", "python", "python3", "python2", "node",
                             "perl", "ruby", "php", "deno", "bun", "osascript", "eval", "source", ".", "exec",
                             "xargs"}) {
    if (n == r) return true;
  }
  return is_python_name(n);
}

bool any_name(const ProgramNames& names, bool (*pred)(std::string_view)) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return pred(n); });
}

// Within one pipeline: a download followed by a later code runner.
bool downloads_and_runs(const std::vector<ProgramNames>& pipeline) {
  for (std::size_t i = 0; i < pipeline.size(); ++i) {
    if (!any_name(pipeline[i], is_download_tool)) continue;
    for (std::size_t j = i + 1; j < pipeline.size(); ++j) {
      if (any_name(pipeline[j], is_code_runner)) return true;
    }
    return false;
  }
  return false;
}

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

}  // namespace

ShellVerdict merge_verdicts(ShellVerdict first, ShellVerdict second) {
  return second.kind > first.kind ? std::move(second) : std::move(first);
}

PolicyEnv PolicyEnv::from_process() { return {env_value("HOME"), env_value("TMPDIR")}; }

PolicyContext make_policy_context(std::string_view work_dir, std::vector<std::string> allowed_commands,
                                  const PolicyEnv& env) {
  PolicyContext ctx;
  // A folder that is not absolute (an empty one from a broken record) would contain every path;
  // it contains none instead.
  std::string root = normalize_path(work_dir);
  if (root.starts_with('/')) {
    ctx.roots.push_back(root);
    std::error_code ec;
    auto real = std::filesystem::canonical(std::filesystem::path(std::string(work_dir)), ec);
    if (!ec && !path_eq(real.string(), root)) ctx.roots.push_back(real.string());
  }
  ctx.temp_dirs = {"/tmp", "/private/tmp", "/var/folders", "/private/var/folders"};
  if (env.tmpdir && !env.tmpdir->empty()) {
    std::string t = normalize_path(*env.tmpdir);
    if (path_component_count(t) > 2) ctx.temp_dirs.push_back(std::move(t));
  }
  if (env.home && !env.home->empty()) ctx.home = normalize_path(*env.home);
  ctx.allowed_commands = std::move(allowed_commands);
  return ctx;
}

ShellVerdict shell_policy_check(std::string_view work_dir, std::string_view command,
                                const std::vector<std::string>& allowed_commands) {
  return shell_policy_check(work_dir, command, allowed_commands, PolicyEnv::from_process());
}

ShellVerdict shell_policy_check(std::string_view work_dir, std::string_view command,
                                const std::vector<std::string>& allowed_commands, const PolicyEnv& env) {
  PolicyContext ctx = make_policy_context(work_dir, allowed_commands, env);
  ProgramNames names;
  CurrentFolder current;
  if (!ctx.roots.empty()) current = ctx.roots[0];
  return evaluate_command_line(ctx, command, current, 0, names);
}

ShellVerdict evaluate_command_line(const PolicyContext& ctx, std::string_view text, CurrentFolder current, int depth,
                                   ProgramNames& names) {
  if (depth >= 9) return ShellVerdict::ask();
  if (text.find('\0') != std::string_view::npos) return ShellVerdict::ask();
  auto line = lex_command_line(text);
  if (!line) return ShellVerdict::ask();
  if (line->commands.empty() && line->substitutions.empty()) return ShellVerdict::ask();

  ShellVerdict running = line->background || line->heredoc_expands ? ShellVerdict::ask() : ShellVerdict::allow();
  ProgramNames substitution_names;
  for (const auto& sub : line->substitutions) {
    running = merge_verdicts(std::move(running),
                             evaluate_command_line(ctx, sub, current, depth + 1, substitution_names));
  }

  ProgramNames line_names;
  std::vector<ProgramNames> pipeline;
  for (const auto& cmd : line->commands) {
    ShellVerdict verdict = ShellVerdict::allow();
    for (const auto& target : cmd.write_targets) {
      verdict = merge_verdicts(std::move(verdict), write_target_verdict(ctx, current, target));
    }
    std::span<const ShellWord> words(cmd.words);
    while (!words.empty()) {
      const ShellWord& w = words.front();
      if (w.quoted) break;
      if (is_reserved(w.text)) {
        words = words.subspan(1);
      } else if (auto name = env_assignment_name(w.text)) {
        verdict = merge_verdicts(std::move(verdict), env_assignment_verdict(*name));
        words = words.subspan(1);
      } else {
        break;
      }
    }
    if (!words.empty() && words.back().text == "}" && !words.back().quoted) words = words.first(words.size() - 1);
    ProgramNames command_names;
    if (!words.empty()) {
      verdict = merge_verdicts(std::move(verdict), evaluate_simple_command(ctx, words, current, depth, command_names));
    }
    running = merge_verdicts(std::move(running), std::move(verdict));
    line_names.insert(line_names.end(), command_names.begin(), command_names.end());
    pipeline.push_back(std::move(command_names));
    if (!cmd.piped) {
      if (downloads_and_runs(pipeline)) {
        running = merge_verdicts(std::move(running), ShellVerdict::deny(std::string(download_message)));
      }
      pipeline.clear();
    }
  }
  if (any_name(substitution_names, is_download_tool) && any_name(line_names, is_code_runner)) {
    running = merge_verdicts(std::move(running), ShellVerdict::deny(std::string(download_message)));
  }
  names.insert(names.end(), line_names.begin(), line_names.end());
  names.insert(names.end(), substitution_names.begin(), substitution_names.end());
  return running;
}

ShellVerdict evaluate_simple_command(const PolicyContext& ctx, std::span<const ShellWord> words,
                                     CurrentFolder& current, int depth, ProgramNames& names) {
  if (depth >= 9) return ShellVerdict::ask();
  if (words.empty()) return ShellVerdict::allow();
  const ShellWord& program = words.front();
  if (program.expanded || program.text.empty()) return ShellVerdict::ask();
  std::string_view name = program_name(program.text);
  names.emplace_back(name);

  ShellVerdict verdict;
  if (program.text.find('/') != std::string::npos && !program.text.starts_with('/')) {
    PathPlace place = classify_path(ctx, current, program);
    verdict = place == PathPlace::outside || place == PathPlace::unknown ? ShellVerdict::ask() : ShellVerdict::allow();
  } else {
    verdict = program_verdict(ctx, name, words.subspan(1), current, depth, names);
  }

  if (verdict.kind == ShellVerdict::Kind::ask && !ctx.allowed_commands.empty() &&
      std::none_of(words.begin(), words.end(), [](const ShellWord& w) { return w.expanded; })) {
    std::string joined;
    for (const auto& w : words) {
      if (!joined.empty()) joined += ' ';
      joined += w.text;
    }
    for (const auto& raw : ctx.allowed_commands) {
      std::string_view entry = text::trim(raw);
      if (entry.empty()) continue;
      if (joined == entry || (joined.starts_with(entry) && joined.size() > entry.size() && joined[entry.size()] == ' ')) {
        return ShellVerdict::allow();
      }
    }
  }
  return verdict;
}

std::optional<std::string> resolve_policy_path(const PolicyContext& ctx, const CurrentFolder& current,
                                               const ShellWord& word) {
  if (word.expanded) return std::nullopt;
  std::string_view t = word.text;
  if (t == "~" || t.starts_with("~/")) {
    if (!ctx.home) return std::nullopt;
    while (t.starts_with('~')) t.remove_prefix(1);
    while (t.starts_with('/')) t.remove_prefix(1);
    return normalize_path(join_path(*ctx.home, t));
  }
  if (t.starts_with('/')) return normalize_path(t);
  if (t.starts_with('~')) return std::nullopt;
  if (!current) return std::nullopt;
  return normalize_path(join_path(*current, t));
}

PathPlace classify_path(const PolicyContext& ctx, const CurrentFolder& current, const ShellWord& word) {
  if (!word.expanded) {
    const std::string& t = word.text;
    if (t == "/dev/null" || t == "/dev/stdout" || t == "/dev/stderr" || t == "/dev/tty" || t.starts_with("/dev/fd/")) {
      return PathPlace::device;
    }
  }
  auto path = resolve_policy_path(ctx, current, word);
  if (!path) return PathPlace::unknown;
  for (const auto& r : ctx.roots) {
    if (path_eq(*path, r)) return PathPlace::root;
  }
  for (const auto& r : ctx.roots) {
    if (path_starts_with(*path, r)) return PathPlace::inside_root;
  }
  for (const auto& t : ctx.temp_dirs) {
    if (is_strictly_inside(*path, t)) return PathPlace::temp_dir;
  }
  return PathPlace::outside;
}

ShellVerdict write_target_verdict(const PolicyContext& ctx, const CurrentFolder& current, const ShellWord& word) {
  switch (classify_path(ctx, current, word)) {
    case PathPlace::outside:
      return ShellVerdict::deny("This writes outside the working folder (" + word.text + "). Keep changes inside it.");
    case PathPlace::unknown:
      return ShellVerdict::ask();
    default:
      return ShellVerdict::allow();
  }
}

ShellVerdict write_targets_verdict(const PolicyContext& ctx, const CurrentFolder& current,
                                   std::span<const ShellWord> words) {
  ShellVerdict v;
  for (const auto& w : words) v = merge_verdicts(std::move(v), write_target_verdict(ctx, current, w));
  return v;
}

std::optional<std::string_view> env_assignment_name(std::string_view word) {
  std::size_t eq = word.find('=');
  if (eq == std::string_view::npos || eq == 0) return std::nullopt;
  std::string_view name = word.substr(0, eq);
  if (name[0] >= '0' && name[0] <= '9') return std::nullopt;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return std::nullopt;
  }
  return name;
}

ShellVerdict env_assignment_verdict(std::string_view name) {
  if (name.starts_with("LD_") || name.starts_with("DYLD_")) return ShellVerdict::ask();
  for (std::string_view n :
       {"PATH", "BASH_ENV", "ENV", "IFS", "PROMPT_COMMAND", "SHELLOPTS", "GIT_SSH", "GIT_SSH_COMMAND", "GIT_EXEC_PATH",
        "GIT_DIR", "GIT_WORK_TREE", "GIT_CONFIG", "GIT_CONFIG_GLOBAL", "GIT_CONFIG_PARAMETERS", "NODE_OPTIONS",
        "PYTHONSTARTUP", "PERL5OPT", "RUBYOPT", "HOME", "ZDOTDIR", "EDITOR", "VISUAL", "GIT_EDITOR", "PAGER",
        "GIT_PAGER", "GIT_EXTERNAL_DIFF"}) {
    if (name == n) return ShellVerdict::ask();
  }
  return ShellVerdict::allow();
}

bool is_python_name(std::string_view name) {
  if (!name.starts_with("python")) return false;
  name.remove_prefix(6);
  return std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

}  // namespace pellakin::approvals
