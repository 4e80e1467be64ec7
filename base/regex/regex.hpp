#pragma once
// PCRE2 in UTF mode, with JIT unless asked otherwise. A Regex is compiled once and shared by
// every thread.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"

namespace pellakin {

struct RegexOptions {
  bool caseless = false;
  bool ucp = false;        // Unicode rules for \w, \b, \s and case folding
  bool multiline = false;
  bool dotall = false;
  bool dollar_endonly = false;  // "$" only at the very end, not before a final line feed
  // For patterns that come from outside: bounds on backtracking work.
  uint32_t match_limit = 0;
  uint32_t depth_limit = 0;
  // A compiled pattern larger than this many bytes is refused (0: no bound).
  std::size_t max_compiled_bytes = 0;
  // Compiled to machine code too: slower to make, faster at each match. A pattern matched a few
  // hundred times in a short-lived program is cheaper without.
  bool jit = true;
};

struct RegexMatch {
  // Byte ranges of the whole match (group 0) and of each group; a group that did not take part
  // is nothing.
  std::vector<std::optional<std::pair<std::size_t, std::size_t>>> groups;
  std::size_t begin() const { return groups[0]->first; }
  std::size_t end() const { return groups[0]->second; }
  std::string_view group(std::string_view subject, std::size_t i) const;
};

class Regex {
 public:
  static Result<Regex> compile(std::string_view pattern, RegexOptions options = {});
  // For patterns written in the code: a compile failure is a programming error and aborts.
  static Regex fixed(std::string_view pattern, RegexOptions options = {});

  bool is_match(std::string_view subject) const;
  std::optional<RegexMatch> find(std::string_view subject, std::size_t start = 0) const;
  std::vector<RegexMatch> find_all(std::string_view subject) const;
  // Replaces every non-overlapping match; "${1}" / "$1" insert a group, "$$" a dollar sign.
  std::string replace_all(std::string_view subject, std::string_view replacement) const;

 private:
  struct Code;
  std::shared_ptr<const Code> code_;
  RegexOptions options_;
};

}  // namespace pellakin
