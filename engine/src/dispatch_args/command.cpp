#include "engine/src/dispatch_args/command.hpp"

#include "base/text/utf8.hpp"

namespace pellakin::dispatch {

std::string_view command_base_name(std::string_view name) {
  auto at = name.rfind("::");
  if (at != std::string_view::npos) name.remove_prefix(at + 2);
  return text::trim(name);
}

std::vector<std::string_view> CommandEntry::param_names() const {
  std::vector<std::string_view> out;
  std::string_view rest = params;
  while (!rest.empty()) {
    auto sp = rest.find(' ');
    std::string_view word = rest.substr(0, sp);
    if (!word.empty()) out.push_back(word);
    if (sp == std::string_view::npos) break;
    rest.remove_prefix(sp + 1);
  }
  return out;
}

std::vector<std::string_view> CommandEntry::argument_names() const {
  auto names = param_names();
  std::size_t skip = 0;
  while (skip < names.size() &&
         (names[skip] == "core" || names[skip] == "server" || names[skip] == "app" || names[skip] == "host"))
    ++skip;
  names.erase(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(skip));
  return names;
}

}  // namespace pellakin::dispatch
