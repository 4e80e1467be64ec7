// Interpreters, sed, awk and wrappers under the shell policy: judged by what they are told to
// run. Inline code is never read; it asks.
#include <algorithm>

#include "base/text/utf8.hpp"
#include "engine/src/approvals/paths.hpp"
#include "engine/src/approvals/shell_rules.hpp"

namespace pellakin::approvals {
namespace {

ShellVerdict deeper(const PolicyContext& ctx, Words words, CurrentFolder& current, int depth, ProgramNames& names) {
  return evaluate_simple_command(ctx, words, current, depth + 1, names);
}

// Skips leading option words (and the values of `with_value`); the index of the first other word.
std::size_t skip_options(Words args, std::size_t i, std::initializer_list<std::string_view> with_value) {
  while (i < args.size() && is_option_word(args[i])) {
    i += one_of(args[i].text, with_value) ? 2 : 1;
  }
  return std::min(i, args.size());
}

// Scans one sed script for commands that write files or run commands.
bool sed_script_safe(std::string_view script_text) {
  std::u32string s;
  for (std::size_t i = 0; i < script_text.size();) s.push_back(text::next_code_point(script_text, i));
  auto skip_delimited = [&](std::size_t& i, char32_t delim, int count) {
    while (count > 0) {
      if (i >= s.size()) return false;
      if (s[i] == '\\') {
        i += 2;
        continue;
      }
      if (s[i] == delim) --count;
      ++i;
    }
    return true;
  };
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t c = s[i];
    if ((c >= '0' && c <= '9') || c == ' ' || c == '\t' || c == ',' || c == '$' || c == '!' || c == '~' || c == '+') {
      ++i;
    } else if (c == '/') {
      ++i;
      while (i < s.size() && s[i] != '/') i += s[i] == '\\' ? 2 : 1;
      ++i;
    } else if (c == '\n' || c == ';' || c == '{' || c == '}') {
      ++i;
    } else if (c == 's') {
      if (i + 2 >= s.size()) return false;
      char32_t delim = s[i + 1];
      i += 2;
      if (!skip_delimited(i, delim, 2)) return false;
      while (i < s.size() && s[i] != ';' && s[i] != '\n' && s[i] != '}') {
        if (s[i] == 'w' || s[i] == 'W' || s[i] == 'e') return false;
        ++i;
      }
    } else if (c == 'y') {
      if (i + 1 >= s.size()) return false;
      char32_t delim = s[i + 1];
      i += 2;
      if (!skip_delimited(i, delim, 2)) return false;
    } else if (c == 'w' || c == 'W' || c == 'e') {
      return false;
    } else {
      while (i < s.size() && s[i] != ';' && s[i] != '\n') ++i;
    }
  }
  return true;
}

ShellVerdict xargs_verdict(const PolicyContext& ctx, Words args, CurrentFolder& current, int depth,
                           ProgramNames& names) {
  if (args.empty()) return ShellVerdict::ask();
  std::size_t i = skip_options(args, 0, {"-n", "-L", "-P", "-I", "-d", "-s", "-E", "-a"});
  if (i >= args.size()) return ShellVerdict::ask();
  std::string_view name = program_name(args[i].text);
  if (is_read_only_program(name)) {
    names.emplace_back(name);
    return ShellVerdict::allow();
  }
  if (one_of(name, {"grep", "rg", "sed"})) {
    ProgramNames inner;
    ShellVerdict v = deeper(ctx, args.subspan(i), current, depth, inner);
    names.insert(names.end(), inner.begin(), inner.end());
    if (v.kind != ShellVerdict::Kind::allow) return ShellVerdict::ask();
    // An in-place edit of files that only xargs knows.
    bool in_place = std::any_of(args.begin() + static_cast<std::ptrdiff_t>(i), args.end(), [](const ShellWord& w) {
      return text::char_count(w.text) >= 2 && w.text.starts_with("-i");
    });
    return in_place ? ShellVerdict::ask() : ShellVerdict::allow();
  }
  return ShellVerdict::ask();
}

ShellVerdict env_verdict(const PolicyContext& ctx, Words args, CurrentFolder& current, int depth,
                         ProgramNames& names) {
  ShellVerdict v;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const ShellWord& a = args[i];
    if (a.text == "-i" || a.text == "--ignore-environment") continue;
    if (a.text == "-u") {
      ++i;
      continue;
    }
    if (is_option_word(a)) return ShellVerdict::ask();
    if (auto name = env_assignment_name(a.text)) {
      v = merge_verdicts(std::move(v), env_assignment_verdict(*name));
      continue;
    }
    return merge_verdicts(std::move(v), deeper(ctx, args.subspan(i), current, depth, names));
  }
  return v;
}

ShellVerdict project_runner_verdict(const PolicyContext& ctx, Words args, CurrentFolder& current, int depth,
                                    ProgramNames& names) {
  const ShellWord* sub = first_positional(args);
  if (!sub || (sub->text != "run" && sub->text != "exec")) return ShellVerdict::ask();
  auto it = std::find_if(args.begin(), args.end(),
                         [](const ShellWord& w) { return w.text == "run" || w.text == "exec"; });
  Words rest = args.subspan(static_cast<std::size_t>(it - args.begin()) + 1);
  if (rest.empty() || is_option_word(rest.front())) return ShellVerdict::ask();
  return deeper(ctx, rest, current, depth, names);
}

}  // namespace

ShellVerdict python_verdict(const PolicyContext& ctx, Words args, const CurrentFolder& current) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& t = args[i].text;
    if (t == "-") return ShellVerdict::ask();
    if (t == "--version" || t == "-V") return ShellVerdict::allow();
    if (t == "-c") return ShellVerdict::ask();
    if (t == "-m") {
      std::string_view module = i + 1 < args.size() ? std::string_view(args[i + 1].text) : std::string_view();
      bool known = one_of(module, {"pytest", "unittest", "mypy", "black", "ruff", "pyflakes", "compileall",
                                   "py_compile", "doctest", "json.tool", "venv", "pylint", "isort", "flake8",
                                   "coverage", "tox", "nox", "build", "timeit", "cProfile", "trace"});
      return known ? ShellVerdict::allow() : ShellVerdict::ask();
    }
    if (t == "-W" || t == "-X" || t == "-Q") {
      ++i;
      continue;
    }
    if (is_option_word(args[i])) {
      if (t.find('c') != std::string::npos && !t.starts_with("--")) return ShellVerdict::ask();
      continue;
    }
    return script_verdict(ctx, current, args[i]);
  }
  return ShellVerdict::ask();
}

ShellVerdict shell_verdict(const PolicyContext& ctx, Words args, const CurrentFolder& current) {
  for (const auto& a : args) {
    if (is_option_word(a) && !a.text.starts_with("--")) return ShellVerdict::ask();
  }
  const ShellWord* script = first_positional(args);
  if (!script || script->text == "-") return ShellVerdict::ask();
  return script_verdict(ctx, current, *script);
}

ShellVerdict node_verdict(const PolicyContext& ctx, Words args, const CurrentFolder& current) {
  if (has_any_option(args, {"-e", "--eval", "-p", "--print", "-i", "--interactive"})) return ShellVerdict::ask();
  if (has_any_option(args, {"--test", "-v", "--version", "--check", "-c"})) return ShellVerdict::allow();
  const ShellWord* script = first_positional(args);
  if (!script || script->text == "-") return ShellVerdict::ask();
  return script_verdict(ctx, current, *script);
}

bool awk_program_risky(std::string_view program) {
  return program.find("system") != std::string_view::npos || program.find('>') != std::string_view::npos ||
         program.find('|') != std::string_view::npos || program.find("getline") != std::string_view::npos;
}

ShellVerdict awk_verdict(Words args) {
  if (has_any_option(args, {"-f"})) return ShellVerdict::ask();
  const ShellWord* program = first_positional(args);
  if (!program || awk_program_risky(program->text)) return ShellVerdict::ask();
  return ShellVerdict::allow();
}

ShellVerdict sed_verdict(const PolicyContext& ctx, Words args, const CurrentFolder& current) {
  std::vector<const ShellWord*> scripts;
  std::vector<ShellWord> option_scripts;  // texts cut out of "--expression=..."
  std::vector<const ShellWord*> positional;
  bool in_place = false;
  bool options = true;
  static const ShellWord empty_script;
  option_scripts.reserve(args.size());
  for (std::size_t i = 0; i < args.size(); ++i) {
    const ShellWord& a = args[i];
    const std::string& t = a.text;
    if (!options) {
      positional.push_back(&a);
      continue;
    }
    if (t == "-e" || t == "--expression") {
      scripts.push_back(i + 1 < args.size() ? &args[i + 1] : &empty_script);
      ++i;
    } else if (t.starts_with("--expression=")) {
      ShellWord w = a;
      w.text = t.substr(13);
      option_scripts.push_back(std::move(w));
      scripts.push_back(&option_scripts.back());
    } else if (t == "-f" || t.starts_with("--file")) {
      return ShellVerdict::ask();
    } else if (t.starts_with("--in-place")) {
      in_place = true;
    } else if (t == "--") {
      options = false;
    } else if (t.starts_with("--")) {
      continue;
    } else if (is_option_word(a)) {
      if (t.find_first_of("iI") != std::string::npos) {
        in_place = true;
        if (t == "-i" && i + 1 < args.size() && (args[i + 1].text.empty() || args[i + 1].text.starts_with('.'))) {
          ++i;
          continue;
        }
      }
      if (t.find('f') != std::string::npos) return ShellVerdict::ask();
      if (t.back() == 'e') {
        scripts.push_back(i + 1 < args.size() ? &args[i + 1] : &empty_script);
        ++i;
      }
    } else {
      positional.push_back(&a);
    }
  }
  std::vector<const ShellWord*> files = positional;
  if (scripts.empty()) {
    if (positional.empty()) return ShellVerdict::ask();
    scripts.push_back(positional.front());
    files.erase(files.begin());
  }
  for (const ShellWord* s : scripts) {
    // A script only known at run time cannot be read, wherever it was given.
    if (s->expanded || !sed_script_safe(s->text)) return ShellVerdict::ask();
  }
  if (!in_place) return ShellVerdict::allow();
  std::vector<ShellWord> written;
  for (const ShellWord* f : files) written.push_back(*f);
  return write_targets_verdict(ctx, current, written);
}

std::optional<ShellVerdict> wrapper_verdict(const PolicyContext& ctx, std::string_view name, Words args,
                                            CurrentFolder& current, int depth, ProgramNames& names) {
  if (one_of(name, {"time", "nohup", "command", "builtin"})) {
    if (name == "command" && has_any_option(args, {"-v", "-V"})) return ShellVerdict::allow();
    std::size_t i = skip_options(args, 0, {});
    if (i >= args.size()) return ShellVerdict::allow();
    return deeper(ctx, args.subspan(i), current, depth, names);
  }
  if (name == "nice") {
    std::size_t i = skip_options(args, 0, {"-n"});
    if (i >= args.size()) return ShellVerdict::allow();
    return deeper(ctx, args.subspan(i), current, depth, names);
  }
  if (name == "timeout" || name == "gtimeout") {
    if (args.empty()) return ShellVerdict::allow();
    std::size_t i = skip_options(args, 0, {"-s", "-k", "--signal", "--kill-after"}) + 1;
    if (i >= args.size()) return ShellVerdict::allow();
    return deeper(ctx, args.subspan(i), current, depth, names);
  }
  if (name == "env") return env_verdict(ctx, args, current, depth, names);
  if (name == "xargs") return xargs_verdict(ctx, args, current, depth, names);
  if (one_of(name, {"uv", "poetry", "pipenv", "bundle", "hatch", "pdm", "rye"})) {
    return project_runner_verdict(ctx, args, current, depth, names);
  }
  return std::nullopt;
}

}  // namespace pellakin::approvals
