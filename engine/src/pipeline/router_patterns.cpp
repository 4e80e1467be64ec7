#include "engine/src/pipeline/router_patterns.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace pellakin::pipeline {
namespace {

// The patterns are written with Unicode white space for \s and \S and ASCII word boundaries;
// the engine's regular expressions run without Unicode classes, so \b and \w stay ASCII and
// Unicode white space is spelled out.
#define UNICODE_SPACE "\\t\\n\\x0B\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}"
constexpr std::string_view us = "[" UNICODE_SPACE "]";
constexpr std::string_view uns = "[^" UNICODE_SPACE "]";

constexpr std::string_view file_extensions =
    "ts|tsx|js|jsx|mjs|cjs|rs|py|go|java|kt|swift|c|h|cc|cpp|rb|php|sql|md|json|toml|yaml|yml|css|scss|html|sh|lock|env";

bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_letter(char c) { return is_lower(c) || is_upper(c); }
char other_case(char c) { return is_lower(c) ? static_cast<char>(c - 32) : static_cast<char>(c + 32); }

// Replaces \s and \S outside classes with the Unicode white-space classes.
std::string unicode_spaces(std::string_view p) {
  std::string out;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\' && i + 1 < p.size()) {
      if (p[i + 1] == 's') out += us;
      else if (p[i + 1] == 'S') out += uns;
      else out.append(p.substr(i, 2));
      ++i;
      continue;
    }
    out += p[i];
  }
  return out;
}

Regex build(std::string_view pattern, bool multiline = false) {
  auto r = Regex::compile(pattern, RegexOptions{.multiline = multiline});
  if (!r) {
    std::fputs("router pattern\n", stderr);
    std::abort();
  }
  return std::move(*r);
}

RouterPatterns build_patterns() {
  std::string file_mention = std::string("(?:^|[" UNICODE_SPACE "`'\"(])((?:~|\\.{1,2})?/?[A-Za-z0-9_.-]+(?:/[A-Za-z0-9_.-]+)*\\.(?:") +
                             std::string(file_extensions) + "))\\b";
  RouterPatterns p{
      .think_re = build(ascii_caseless(R"(\b(think hard|ultrathink|deep)\b)")),
      .flaky_re = build(ascii_caseless(R"(\b(intermittent|intermittently|race|deadlock|deadlocks|random|randomly)\b|only in prod)")),
      .heavy_re = build(ascii_caseless(
          R"(\b(refactor[a-z0-9_]*|migrat(?:e|es|ed|ing|ion|ions)|architecture[a-z0-9_]*|architectural|security|audit[a-z0-9_]*)\b)")),
      .light_re = build(ascii_caseless(
          R"(\b(translat(?:e|es|ion)|rewrite|rewrites|rephrase|summari[sz]e|summari[sz]es|summary|define|definition)\b)")),
      .stack_trace_re = build(unicode_spaces(
                                  R"(Traceback \(most recent call last\)|^\s+at\s+\S.*:[0-9]+(:[0-9]+)?\)?\s*$|panicked at |Exception in thread |^goroutine [0-9]+ |^\s+File ".+", line [0-9]+)"),
                              true),
      .file_mention_re = build(file_mention),
      .path_mention_re = build(unicode_spaces(
          R"((?:^|\s|[`'"(])((?:~/|\.{1,2}/|/)[A-Za-z0-9_.-]+(?:/[A-Za-z0-9_.-]*)*|[A-Za-z0-9_-]+/[A-Za-z0-9_.-]+/[A-Za-z0-9_./-]*))")),
      .url_re = build(ascii_caseless(R"(\b[a-z]+)") + unicode_spaces(R"(://\S+)")),
      .scheme_re = build(ascii_caseless(R"(\b[a-z]+://)")),
      .signal_words_re = build(
          R"(\b(and|but|then|also|fix[A-Za-z0-9_]*|bug[A-Za-z0-9_]*|why|race[A-Za-z0-9_]*|leak[A-Za-z0-9_]*|deadlock[A-Za-z0-9_]*|random[A-Za-z0-9_]*|flak[A-Za-z0-9_]*|intermittent[A-Za-z0-9_]*|refactor[A-Za-z0-9_]*|migrat[A-Za-z0-9_]*|architect[A-Za-z0-9_]*|design[A-Za-z0-9_]*|secur[A-Za-z0-9_]*|audit[A-Za-z0-9_]*|inject[A-Za-z0-9_]*|vulnerab[A-Za-z0-9_]*|exploit[A-Za-z0-9_]*|auth[A-Za-z0-9_]*|prod|production|deploy[A-Za-z0-9_]*|release[A-Za-z0-9_]*|publish[A-Za-z0-9_]*|implement[A-Za-z0-9_]*|across|whole|entire|codebase|everywhere|every|should|better|best|plan[A-Za-z0-9_]*|think[A-Za-z0-9_]*|deep[A-Za-z0-9_]*|ultrathink|wrong|broken|fail[A-Za-z0-9_]*|error[A-Za-z0-9_]*|crash[A-Za-z0-9_]*|change[A-Za-z0-9_]*|edit[A-Za-z0-9_]*|update[A-Za-z0-9_]*|add|remove[A-Za-z0-9_]*|delete[A-Za-z0-9_]*|create[A-Za-z0-9_]*|write|make|replace[A-Za-z0-9_]*|move|install[A-Za-z0-9_]*|commit[A-Za-z0-9_]*|push[A-Za-z0-9_]*|patch[A-Za-z0-9_]*|same|other|model)\b)"),
      .trivial_rules = {},
  };
  // `$` ends the text only (\z), never before a final line feed.
  p.trivial_rules.push_back(
      {"continue", build(R"(^(ok(ay)?,? )?(continue|go on|keep going|go ahead|proceed|carry on)( please)?\z)")});
  p.trivial_rules.push_back(
      {"run the tests",
       build(R"(^(please )?(re-?run|run) (the |all )?(unit |integration )?(tests?|test suite|specs?|linter|lint|typecheck|type check|checks?|build)( again)?( please)?\z)")});
  p.trivial_rules.push_back(
      {"run the tests",
       build(R"(^(please )?run (cargo (test|check|clippy|build)|npm test|npm run (test|lint|check|typecheck|build)|pnpm (test|lint)|yarn (test|lint)|go (test|vet) \./\.\.\.|pytest|make test|make check)( again)?\z)")});
  p.trivial_rules.push_back(
      {"rename",
       build(R"(^rename (the )?(variable |function |method |class |field |constant |type )?`?[a-z_$][a-z0-9_$]*`? to `?[a-z_$][a-z0-9_$]*`?( in `?[a-z0-9_./-]+`?)?\z)")});
  p.trivial_rules.push_back(
      {"read-only question",
       build(R"(^(where is|where are|where's|which files? (defines?|has|have|contains?|uses?)|what files? (defines?|has|have|contains?|uses?)|show me|list|find|grep( for)?|search for|look up|how many|what branch|what version|print|cat) [^\n]{1,80}\z)")});
  return p;
}

}  // namespace

std::string ascii_caseless(std::string_view p) {
  std::string out;
  bool in_class = false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    if (c == '\\' && i + 1 < p.size()) {
      out.append(p.substr(i, 2));
      ++i;
      continue;
    }
    if (!in_class) {
      if (c == '[') {
        in_class = true;
        out += c;
        if (i + 1 < p.size() && p[i + 1] == '^') out += p[++i];
      } else if (c == '(' && i + 1 < p.size() && p[i + 1] == '?') {
        // A group opener such as "(?:" carries no letters to fold.
        out += "(?";
        ++i;
      } else if (is_letter(c)) {
        out += '[';
        out += c;
        out += other_case(c);
        out += ']';
      } else {
        out += c;
      }
      continue;
    }
    if (c == ']') {
      in_class = false;
      out += c;
    } else if (is_letter(c) && i + 2 < p.size() && p[i + 1] == '-' && is_letter(p[i + 2])) {
      out.append(p.substr(i, 3));
      out += other_case(c);
      out += '-';
      out += other_case(p[i + 2]);
      i += 2;
    } else if (is_letter(c)) {
      out += c;
      out += other_case(c);
    } else {
      out += c;
    }
  }
  return out;
}

const RouterPatterns& router_patterns() {
  static const RouterPatterns patterns = build_patterns();
  return patterns;
}

std::string trivial_label(const std::string& prepared_prompt) {
  for (const auto& rule : router_patterns().trivial_rules)
    if (rule.pattern.is_match(prepared_prompt)) return rule.label;
  return {};
}

}  // namespace pellakin::pipeline
