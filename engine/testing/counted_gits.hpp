#pragma once
// The engine's gits started while one of these lives, as git's own trace tells them
// (GIT_TRACE2, which every git inherits): each one's subcommand and arguments, after the fixed
// options every engine git begins with; the test's own gits (without them) are left out.
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace pellakin::testing {

class CountedGits {
 public:
  explicit CountedGits(std::filesystem::path file) : file_(std::move(file)) {
    ::setenv("GIT_TRACE2", file_.c_str(), 1);
  }
  ~CountedGits() { ::unsetenv("GIT_TRACE2"); }
  CountedGits(const CountedGits&) = delete;
  CountedGits& operator=(const CountedGits&) = delete;

  // Every engine git so far, in the order they started: "rev-parse --show-toplevel", ...
  std::vector<std::string> questions() const {
    std::vector<std::string> out;
    std::ifstream in(file_);
    for (std::string line; std::getline(in, line);) {
      const auto start = line.find(" start ");
      if (start == std::string::npos || line.find(" --no-optional-locks ") == std::string::npos) continue;
      // The program, then the fixed options and `-c` pins, then the question.
      const std::vector<std::string> words = shell_words(std::string_view(line).substr(start + 7));
      std::size_t i = 1;
      while (i < words.size() && (words[i] == "--no-optional-locks" || words[i] == "--literal-pathspecs" || words[i] == "-c"))
        i += words[i] == "-c" ? 2 : 1;
      std::string question;
      for (; i < words.size(); ++i) question += (question.empty() ? "" : " ") + words[i];
      out.push_back(std::move(question));
    }
    return out;
  }
  // How many of them begin with `words`.
  std::size_t count(std::string_view words) const {
    auto all = questions();
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const std::string& q) {
      return q == words || (q.starts_with(words) && q[words.size()] == ' ');
    }));
  }
  // Forgets what was counted so far.
  void clear() const { std::ofstream(file_, std::ios::trunc); }

 private:
  // The words of an argument list as git's trace quotes it ('...' around a word with spaces, '\''
  // for a quote within).
  static std::vector<std::string> shell_words(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    bool quoted = false, any = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char ch = text[i];
      if (quoted) {
        if (ch == '\'') {
          quoted = false;
        } else {
          word += ch;
        }
      } else if (ch == '\'') {
        quoted = any = true;
      } else if (ch == '\\' && i + 1 < text.size()) {
        word += text[++i];
        any = true;
      } else if (ch == ' ') {
        if (any) words.push_back(std::move(word));
        word.clear();
        any = false;
      } else {
        word += ch;
        any = true;
      }
    }
    if (any) words.push_back(std::move(word));
    return words;
  }

  std::filesystem::path file_;
};

}  // namespace pellakin::testing
