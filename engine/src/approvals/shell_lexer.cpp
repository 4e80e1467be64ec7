#include "engine/src/approvals/shell_lexer.hpp"

#include "base/text/utf8.hpp"

namespace pellakin::approvals {
namespace {

constexpr char32_t none_char = 0xFFFFFFFF;

std::string to_utf8(std::u32string_view chars) {
  std::string out;
  out.reserve(chars.size());
  for (char32_t c : chars) text::append_code_point(out, c);
  return out;
}

bool holds_substitution(std::u32string_view chars) {
  return chars.find(U"$(") != std::u32string_view::npos || chars.find(U'`') != std::u32string_view::npos;
}

bool ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

class Lexer {
 public:
  explicit Lexer(std::string_view text) {
    s_.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) s_.push_back(text::next_code_point(text, i));
  }

  std::optional<LexedLine> run() {
    while (pos_ < s_.size()) {
      if (!step()) return std::nullopt;
    }
    if (!end_command(false)) return std::nullopt;
    return std::move(line_);
  }

 private:
  enum class Pending { none, heredoc, heredoc_strip_tabs, write_target, discard };
  struct Heredoc {
    std::string delimiter;
    bool quoted;
    bool strip_tabs;
  };

  char32_t at(std::size_t i) const { return i < s_.size() ? s_[i] : none_char; }

  void add(char32_t c) {
    text::append_code_point(word_.text, c);
    in_progress_ = true;
  }
  void add_expansion() {
    word_.text += '$';
    word_.expanded = true;
    in_progress_ = true;
  }

  void finish_word() {
    if (!in_progress_) return;
    if (word_.braced) {
      const std::string& t = word_.text;
      for (std::size_t i = t.find('{'); i != std::string::npos; i = t.find('{', i + 1)) {
        std::size_t close = t.find('}', i + 1);
        if (close == std::string::npos) continue;
        std::string_view inner = std::string_view(t).substr(i + 1, close - i - 1);
        if (inner.find(',') != std::string_view::npos || inner.find("..") != std::string_view::npos) {
          word_.expanded = true;
        }
      }
    }
    switch (pending_) {
      case Pending::heredoc:
      case Pending::heredoc_strip_tabs:
        heredocs_.push_back({word_.text, word_.quoted, pending_ == Pending::heredoc_strip_tabs});
        break;
      case Pending::write_target:
        command_.write_targets.push_back(std::move(word_));
        break;
      case Pending::discard:
        break;
      case Pending::none:
        command_.words.push_back(std::move(word_));
        break;
    }
    pending_ = Pending::none;
    word_ = ShellWord{};
    in_progress_ = false;
  }

  bool end_command(bool piped) {
    finish_word();
    if (pending_ != Pending::none) return false;
    if (!command_.words.empty() || !command_.write_targets.empty()) {
      command_.piped = piped;
      line_.commands.push_back(std::move(command_));
    }
    command_ = SimpleCommand{};
    return true;
  }

  void start_redirect(Pending kind) {
    bool fd_number = in_progress_ && !word_.quoted && !word_.expanded && !word_.text.empty() &&
                     word_.text.find_first_not_of("0123456789") == std::string::npos;
    if (fd_number) {
      word_ = ShellWord{};
      in_progress_ = false;
    } else {
      finish_word();
    }
    pending_ = kind;
  }

  void skip_fd_run() {
    while (pos_ < s_.size() && (ascii_digit(s_[pos_]) || s_[pos_] == '-')) ++pos_;
  }

  std::optional<std::size_t> find_closing_paren(std::size_t i) const {
    int depth = 1;
    while (i < s_.size()) {
      char32_t c = s_[i];
      if (c == '"') {
        ++i;
        while (i < s_.size() && s_[i] != '"') i += s_[i] == '\\' ? 2 : 1;
        if (i >= s_.size()) return std::nullopt;
        ++i;
      } else if (c == '\'') {
        std::size_t close = s_.find(U'\'', i + 1);
        if (close == std::u32string::npos) return std::nullopt;
        i = close + 1;
      } else if (c == '(') {
        ++depth;
        ++i;
      } else if (c == ')') {
        if (depth == 1) return i;
        --depth;
        ++i;
      } else if (c == '\\') {
        i += 2;
      } else {
        ++i;
      }
    }
    return std::nullopt;
  }

  bool lex_command_substitution(std::size_t start) {
    auto close = find_closing_paren(start);
    if (!close) return false;
    line_.substitutions.push_back(to_utf8(std::u32string_view(s_).substr(start, *close - start)));
    pos_ = *close + 1;
    add_expansion();
    return true;
  }

  bool process_substitution() {
    finish_word();
    if (!lex_command_substitution(pos_ + 2)) return false;
    finish_word();
    return true;
  }

  bool lex_backtick() {
    std::size_t i = pos_ + 1;
    while (i < s_.size() && s_[i] != '`') i += s_[i] == '\\' ? 2 : 1;
    if (i >= s_.size()) return false;
    line_.substitutions.push_back(to_utf8(std::u32string_view(s_).substr(pos_ + 1, i - pos_ - 1)));
    pos_ = i + 1;
    add_expansion();
    return true;
  }

  bool lex_dollar() {
    char32_t c1 = at(pos_ + 1), c2 = at(pos_ + 2);
    std::u32string_view all(s_);
    if (c1 == '(' && c2 == '(') {
      auto close = find_closing_paren(pos_ + 2);
      if (!close) return false;
      auto inner = all.substr(pos_ + 2, *close - pos_ - 2);
      if (holds_substitution(inner)) line_.substitutions.push_back(to_utf8(inner));
      pos_ = *close + 1;
      if (at(pos_) == ')') ++pos_;
      add_expansion();
      return true;
    }
    if (c1 == '(') return lex_command_substitution(pos_ + 2);
    if (c1 == '"' || c1 == '\'') {
      ++pos_;
      word_.expanded = true;
      in_progress_ = true;
      return true;
    }
    if (c1 == '{') {
      int depth = 1;
      std::size_t i = pos_ + 2;
      for (; i < s_.size(); ++i) {
        if (s_[i] == '\\') {
          ++i;
        } else if (s_[i] == '{') {
          ++depth;
        } else if (s_[i] == '}' && --depth == 0) {
          break;
        }
      }
      if (i >= s_.size()) return false;
      auto inner = all.substr(pos_ + 2, i - pos_ - 2);
      if (holds_substitution(inner)) line_.substitutions.push_back(to_utf8(inner));
      pos_ = i + 1;
      add_expansion();
      return true;
    }
    if (ascii_letter(c1) || c1 == '_') {
      pos_ += 2;
      while (pos_ < s_.size() && (ascii_letter(s_[pos_]) || ascii_digit(s_[pos_]) || s_[pos_] == '_')) ++pos_;
      add_expansion();
      return true;
    }
    if (ascii_digit(c1) || (c1 < 128 && std::u32string_view(U"?#@*!$-").find(c1) != std::u32string_view::npos)) {
      pos_ += 2;
      add_expansion();
      return true;
    }
    add('$');
    ++pos_;
    return true;
  }

  bool double_quoted() {
    word_.quoted = true;
    in_progress_ = true;
    ++pos_;
    while (true) {
      if (pos_ >= s_.size()) return false;
      char32_t c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c == '$') {
        if (!lex_dollar()) return false;
      } else if (c == '`') {
        if (!lex_backtick()) return false;
      } else if (c == '\\') {
        char32_t n = at(pos_ + 1);
        if (n == '\n') {
          pos_ += 2;
        } else if (n == '$' || n == '`' || n == '"' || n == '\\') {
          add(n);
          pos_ += 2;
        } else {
          add('\\');
          ++pos_;
        }
      } else {
        add(c);
        ++pos_;
      }
    }
  }

  void read_heredocs() {
    for (const auto& h : heredocs_) {
      while (pos_ < s_.size()) {
        std::size_t nl = s_.find(U'\n', pos_);
        std::size_t end = nl == std::u32string::npos ? s_.size() : nl;
        std::u32string_view line = std::u32string_view(s_).substr(pos_, end - pos_);
        pos_ = nl == std::u32string::npos ? s_.size() : nl + 1;
        if (h.strip_tabs) {
          while (!line.empty() && line.front() == '\t') line.remove_prefix(1);
        }
        if (to_utf8(line) == h.delimiter) break;
        if (!h.quoted && holds_substitution(line)) line_.heredoc_expands = true;
      }
    }
    heredocs_.clear();
  }

  bool step() {
    char32_t c = s_[pos_];
    char32_t c1 = at(pos_ + 1), c2 = at(pos_ + 2);
    switch (c) {
      case ' ':
      case '\t':
      case '\r':
        finish_word();
        ++pos_;
        return true;
      case '\n':
        if (!end_command(false)) return false;
        ++pos_;
        read_heredocs();
        return true;
      case '"':
        return double_quoted();
      case '\'': {
        std::size_t close = s_.find(U'\'', pos_ + 1);
        if (close == std::u32string::npos) return false;
        for (std::size_t i = pos_ + 1; i < close; ++i) add(s_[i]);
        word_.quoted = true;
        in_progress_ = true;
        pos_ = close + 1;
        return true;
      }
      case '#':
        if (in_progress_) {
          add('#');
          ++pos_;
        } else {
          while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
        }
        return true;
      case '$':
        return lex_dollar();
      case '`':
        return lex_backtick();
      case '\\':
        if (c1 == none_char) {
          add('\\');
          ++pos_;
        } else {
          if (c1 != '\n') add(c1);
          pos_ += 2;
        }
        return true;
      case '{':
        add('{');
        word_.braced = true;
        ++pos_;
        return true;
      case '&':
        if (c1 == '&') {
          pos_ += 2;
          return end_command(false);
        }
        if (c1 == '>') {
          start_redirect(Pending::write_target);
          pos_ += c2 == '>' ? 3 : 2;
          return true;
        }
        line_.background = true;
        ++pos_;
        return end_command(false);
      case '|':
        if (c1 == '&' || c1 == '|') {
          pos_ += 2;
          return end_command(c1 == '&');
        }
        ++pos_;
        return end_command(true);
      case ';':
      case '(':
      case ')':
        ++pos_;
        return end_command(false);
      case '<':
        if (c1 == '(') return process_substitution();
        if (c1 == '<' && c2 == '-') {
          start_redirect(Pending::heredoc_strip_tabs);
          pos_ += 3;
        } else if (c1 == '<' && c2 == '<') {
          start_redirect(Pending::discard);
          pos_ += 3;
        } else if (c1 == '<') {
          start_redirect(Pending::heredoc);
          pos_ += 2;
        } else if (c1 == '&') {
          start_redirect(Pending::none);
          pos_ += 2;
          skip_fd_run();
        } else if (c1 == '>') {
          start_redirect(Pending::write_target);
          pos_ += 2;
        } else {
          start_redirect(Pending::discard);
          ++pos_;
        }
        return true;
      case '>':
        if (c1 == '&' && (ascii_digit(c2) || c2 == '-')) {
          start_redirect(Pending::none);
          pos_ += 2;
          skip_fd_run();
        } else if (c1 == '&') {
          start_redirect(Pending::write_target);
          pos_ += 2;
        } else if (c1 == '(') {
          return process_substitution();
        } else if (c1 == '>' || c1 == '|') {
          start_redirect(Pending::write_target);
          pos_ += 2;
        } else {
          start_redirect(Pending::write_target);
          ++pos_;
        }
        return true;
      default:
        add(c);
        ++pos_;
        return true;
    }
  }

  std::u32string s_;
  std::size_t pos_ = 0;
  ShellWord word_;
  bool in_progress_ = false;
  Pending pending_ = Pending::none;
  SimpleCommand command_;
  std::vector<Heredoc> heredocs_;
  LexedLine line_;
};

}  // namespace

std::optional<LexedLine> lex_command_line(std::string_view text) { return Lexer(text).run(); }

}  // namespace pellakin::approvals
