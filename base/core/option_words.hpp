#pragma once
// The options of a program's command line, as "--name value" or "--name=value".
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace pellakin {

struct OptionWord {
  std::string name;  // the word, or its part before the first "=" for a "--" word
  bool help = false;  // "-h" or "--help"
  // Its value: the part after "=", else the next word; nothing when the line ends first.
  std::optional<std::string> value;
};

// The option that starts at args[i]; `i` moves past its value when that is the next word. A help
// word takes no value.
OptionWord read_option_word(const std::vector<std::string>& args, std::size_t& i);

}  // namespace pellakin
