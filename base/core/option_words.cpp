#include "base/core/option_words.hpp"

namespace pellakin {

OptionWord read_option_word(const std::vector<std::string>& args, std::size_t& i) {
  OptionWord word{.name = args[i]};
  std::optional<std::string> inline_value;
  if (auto eq = word.name.find('='); word.name.starts_with("--") && eq != std::string::npos) {
    inline_value = word.name.substr(eq + 1);
    word.name.resize(eq);
  }
  word.help = word.name == "-h" || word.name == "--help";
  if (word.help) return word;
  if (inline_value) word.value = std::move(inline_value);
  else if (i + 1 < args.size()) word.value = args[++i];
  return word;
}

}  // namespace pellakin
