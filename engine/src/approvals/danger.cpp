#include "engine/src/approvals/danger.hpp"

#include <cstdio>
#include <cstdlib>

#include "base/regex/regex.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/approvals/paths.hpp"

namespace pellakin::approvals {
namespace {

Regex fixed_pattern(std::string_view pattern) {
  auto r = Regex::compile(pattern, RegexOptions{.ucp = true});
  if (!r) {
    std::fputs("fixed regex\n", stderr);
    std::abort();
  }
  return std::move(*r);
}

struct Patterns {
  Regex drop = fixed_pattern(
      R"((?i)\b(drop\s+(database|schema|table|owned|collection|keyspace)\b|truncate\s+(table\s+)?[a-z_\x22]|dropdb\b|migrate\s+reset\b|db:drop\b|db:reset\b|flushall\b|flushdb\b))");
  Regex drop_object = fixed_pattern(
      R"((?i)\bdrop\s+(index|view|materialized\s+view|role|user|column|function|procedure|trigger|sequence|type|extension|policy|constraint|domain|tablespace|publication|subscription)\b)");
  Regex database_client = fixed_pattern(
      R"((?i)\b(psql|pgcli|mysql|mariadb|mycli|sqlite3?|litecli|duckdb|clickhouse(-client)?|cockroach|sqlcmd|mongosh|cqlsh|turso|execute)\b|\.sql\b)");
  Regex delete_from = fixed_pattern(R"((?i)\bdelete\s+from\b)");
  Regex where = fixed_pattern(R"((?i)\bwhere\b)");
  Regex inline_script = fixed_pattern(
      R"((?:^|[\s;&|(`])(?:[\w.~-]*/)*(?:python[0-9.]*|node|nodejs|ruby|perl)(?:\s+-[A-Za-z]+)*?\s+(?:-[a-z]*[ce]|-p|--eval|--print)\s+)");
  Regex script_deletion = fixed_pattern(
      R"((?i)(shutil\.rmtree|\brmtree\b|os\.(remove|unlink|rmdir|removedirs|system|popen|exec\w*|spawn\w*)\b|\.unlink\s*\(|\bunlink(sync)?\b|\b(rm|rmdir)sync\b|\bfs(\.promises)?\.(rm|rmdir)\b|child_process|subprocess|\bexecsync\b|\bspawnsync\b|fileutils\.(rm|remove)|file\.delete|dir\.(rmdir|delete)|\bsystem\s*\(|\bexec\s*\())");
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// The script text right after an inline-script option: a quoted run or the next bare word.
std::string_view script_after(std::string_view text, std::size_t pos) {
  std::string_view rest = text.substr(pos);
  if (rest.empty()) return rest;
  char quote = rest[0];
  if (quote == '"' || quote == '\'') {
    for (std::size_t i = 1; i < rest.size(); ++i) {
      if (quote == '"' && rest[i] == '\\') {
        ++i;
        continue;
      }
      if (rest[i] == quote) return rest.substr(1, i - 1);
    }
    return rest.substr(1);
  }
  std::size_t i = 0;
  while (i < rest.size()) {
    std::size_t start = i;
    if (text::is_unicode_space(text::next_code_point(rest, i))) return rest.substr(0, start);
  }
  return rest;
}

std::optional<DangerFinding> whole_text_finding(std::string_view text) {
  const Patterns& p = patterns();
  if (p.drop.is_match(text)) return DangerFinding::database;
  if (p.database_client.is_match(text)) {
    if (p.drop_object.is_match(text)) return DangerFinding::database;
    for (const auto& m : p.delete_from.find_all(text)) {
      std::string_view statement = text.substr(m.end());
      std::size_t cut = std::min(statement.find(';'), statement.find("&&"));
      if (cut != std::string_view::npos) statement = statement.substr(0, cut);
      if (!p.where.is_match(statement)) return DangerFinding::database;
    }
  }
  for (const auto& m : p.inline_script.find_all(text)) {
    if (p.script_deletion.is_match(script_after(text, m.end()))) return DangerFinding::script;
  }
  return std::nullopt;
}

constexpr std::string_view wrappers[] = {
    "sudo",  "doas",    "env",     "nohup",      "time", "nice",    "ionice", "exec", "command",
    "builtin", "xargs", "timeout", "gtimeout",   "watch", "stdbuf", "caffeinate", "bash", "sh",
    "zsh",   "dash",    "fish",    "eval",       "ssh",  "npx",     "bunx",   "pnpx", "if",
    "then",  "else",    "elif",    "do",         "while", "until",  "!",
};

bool is_wrapper(const std::vector<std::string>& words, std::size_t j) {
  std::string_view name = program_name(words[j]);
  for (auto w : wrappers) {
    if (name == w) return true;
  }
  if (name == "bun" || name == "pnpm" || name == "yarn") {
    if (j + 1 < words.size()) {
      const auto& next = words[j + 1];
      return next == "x" || next == "dlx" || next == "exec";
    }
  }
  return false;
}

std::string tmpdir_base(std::optional<std::string_view> tmpdir) {
  if (!tmpdir || !text::is_valid_utf8(*tmpdir)) return "/tmp";
  std::string_view t = *tmpdir;
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  return std::string(t);
}

std::optional<std::string> resolve_word(std::string_view word, const std::optional<std::string>& current,
                                        std::string_view home, std::string_view tmpdir, bool expand_tmpdir) {
  if (expand_tmpdir) {
    for (std::string_view prefix : {std::string_view("${TMPDIR}"), std::string_view("$TMPDIR")}) {
      if (word.starts_with(prefix)) {
        std::string replaced = std::string(tmpdir) + std::string(word.substr(prefix.size()));
        // Substituted once only: a TMPDIR that names itself cannot loop.
        return resolve_word(replaced, current, home, tmpdir, false);
      }
    }
  }
  if (word.empty()) return current;
  if (word.find('$') != std::string_view::npos) return std::nullopt;
  std::string path;
  if (word == "~") {
    path = std::string(home);
  } else if (word.starts_with("~/")) {
    path = join_path(home, word.substr(2));
  } else if (word.starts_with('/')) {
    path = std::string(word);
  } else if (word.starts_with('~')) {
    return std::nullopt;
  } else {
    if (!current) return std::nullopt;
    path = join_path(*current, word);
  }
  return normalize_path(path);
}

}  // namespace

std::string_view danger_sentence(DangerFinding finding) {
  switch (finding) {
    case DangerFinding::database:
      return "This drops or empties a database, or deletes every row of a table.";
    case DangerFinding::script:
      return "This one-line script deletes files or runs other commands, which the check cannot read.";
    case DangerFinding::outside_folder:
      return "This deletes a folder outside the project.";
    case DangerFinding::web_server:
      return "This changes how the server's web server listens (nginx bind, nginx stop/start, or a public port "
             "other than 80/443): one mistake there takes every site on the server down.";
    case DangerFinding::app_server:
      return "This stops, renames or wipes an app or its database, or changes the whole Dokku server.";
    case DangerFinding::bulk_files:
      return "This deletes or overwrites files in bulk, or erases a disk.";
    case DangerFinding::copy_out:
      return "This copies files onto another machine (scp), which can overwrite files there.";
    case DangerFinding::http_write:
      return "This changes or deletes something on another server over HTTP (DELETE, PUT or PATCH).";
    case DangerFinding::cloud_delete:
      return "This deletes containers, images, volumes, cluster objects or cloud resources.";
    case DangerFinding::remote_delete:
      return "This deletes something on a remote (a branch, a repo, a release or an app).";
    case DangerFinding::discard_work:
      return "This throws away uncommitted work in the project (git clean, or a checkout/restore of the whole "
             "tree).";
    case DangerFinding::history:
      return "This rewrites the git history of the project.";
    case DangerFinding::administrator:
      return "This runs as an administrator (sudo).";
    case DangerFinding::force_push:
      return "This rewrites history on a remote (force-push).";
  }
  return {};
}

std::vector<std::vector<std::string>> split_danger_commands(std::string_view text) {
  std::vector<std::vector<std::string>> commands;
  std::vector<std::string> command;
  std::string word;
  auto end_word = [&] {
    if (!word.empty()) command.push_back(std::move(word));
    word.clear();
  };
  auto end_command = [&] {
    end_word();
    if (!command.empty()) commands.push_back(std::move(command));
    command.clear();
  };
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    char32_t c = text::next_code_point(text, pos);
    switch (c) {
      case '"':
      case '\'':
        break;
      case '\\':
        if (pos >= text.size()) break;
        {
          std::size_t next_start = pos;
          char32_t n = text::next_code_point(text, pos);
          if (n != '\n') word.append(text.substr(next_start, pos - next_start));
        }
        break;
      case ';': case '&': case '|': case '(': case ')': case '`': case '{': case '}': case '\n':
        end_command();
        break;
      case '$':
        if (pos >= text.size()) {
          word += '$';
        } else if (text[pos] == '{') {
          std::size_t close = text.find('}', pos + 1);
          std::size_t stop = close == std::string_view::npos ? text.size() : close + 1;
          word += '$';
          word.append(text.substr(pos, stop - pos));
          pos = stop;
        } else if (text[pos] == '(') {
          ++pos;
          end_command();
        } else {
          word += '$';
        }
        break;
      default:
        if (text::is_unicode_space(c)) {
          end_word();
        } else {
          word.append(text.substr(start, pos - start));
        }
    }
  }
  end_command();
  return commands;
}

std::optional<std::string> resolve_word_path(std::string_view word, const std::optional<std::string>& current,
                                             std::string_view home, std::string_view tmpdir) {
  return resolve_word(word, current, home, tmpdir, true);
}

std::optional<DangerResult> danger_check(std::string_view work_dir, std::string_view home, std::string_view command) {
  const char* tmpdir = std::getenv("TMPDIR");
  return danger_check_with_tmpdir(work_dir, home, command,
                                  tmpdir ? std::optional<std::string_view>(tmpdir) : std::nullopt);
}

std::optional<DangerResult> danger_check_with_tmpdir(std::string_view work_dir, std::string_view home,
                                                     std::string_view command,
                                                     std::optional<std::string_view> tmpdir_value) {
  auto result = [](DangerFinding f) { return DangerResult{f, danger_sentence(f)}; };
  if (auto f = whole_text_finding(command)) return result(*f);

  std::string tmpdir = tmpdir_base(tmpdir_value);
  // A folder that is not absolute (an empty one from a broken record) would contain every path;
  // it contains none instead, and the current folder starts unknown.
  std::string work = normalize_path(work_dir);
  std::optional<std::string> current;
  if (work.starts_with('/')) {
    current = std::string(work_dir);
  } else {
    work.clear();
  }
  for (const auto& words : split_danger_commands(command)) {
    if (words[0] == "cd") {
      current = words.size() == 1 ? std::optional<std::string>(std::string(home))
                                  : resolve_word_path(words[1], current, home, tmpdir);
      continue;
    }
    std::size_t j = 0;
    while (j < words.size() && is_assignment_word(words[j])) ++j;
    bool wrapped = j < words.size() && is_wrapper(words, j);
    WordContext ctx{.current = &current, .work_dir = work, .home = home, .tmpdir = tmpdir};
    for (std::size_t i = 0; i < words.size(); ++i) {
      ctx.command_position = j < words.size() && (i == j || (i > j && wrapped));
      std::span<const std::string> args(words.data() + i + 1, words.size() - i - 1);
      if (auto f = judge_danger_word(program_name(words[i]), args, ctx)) return result(*f);
    }
  }
  return std::nullopt;
}

}  // namespace pellakin::approvals
