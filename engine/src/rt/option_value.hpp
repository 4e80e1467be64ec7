#pragma once
// The rule by which a command-line option gets its value (serve and runner).
#include <optional>
#include <string>
#include <vector>

#include "base/core/result.hpp"

namespace pellakin::rt {

// The rest of a command line, consumed from the front.
class ArgCursor {
 public:
  explicit ArgCursor(std::vector<std::string> args) : args_(std::move(args)) {}
  std::optional<std::string> next() {
    if (pos_ >= args_.size()) return std::nullopt;
    return args_[pos_++];
  }

 private:
  std::vector<std::string> args_;
  std::size_t pos_ = 0;
};

// The inline value ("--x=v") when there is one, else the next argument (consumed, decoded
// lossily), else "{} needs a value".
Result<std::string> option_value(const std::optional<std::string>& inline_value, ArgCursor& rest,
                                 const std::string& name);

}  // namespace pellakin::rt
