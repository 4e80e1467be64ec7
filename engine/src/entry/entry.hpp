#pragma once
// The process entry: version request, runner guard, allocator restart, then the host mode.
#include <optional>
#include <string>
#include <vector>

#include "base/core/result.hpp"

namespace pellakin::serve {

inline constexpr const char* version_text = "pellakin 0.1.0";

[[noreturn]] void engine_main(int argc, char** argv);

// Writes the server-only message and ends the process with code 2.
[[noreturn]] void server_only_exit();

// The value of an option: the inline value ("--x=v") when there is one, else the next argument
// (consumed), else "{} needs a value".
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
Result<std::string> option_value(const std::optional<std::string>& inline_value, ArgCursor& rest,
                                 const std::string& name);

}  // namespace pellakin::serve
