#include "engine/src/rt/option_value.hpp"

#include "base/text/utf8.hpp"

namespace pellakin::rt {

Result<std::string> option_value(const std::optional<std::string>& inline_value, ArgCursor& rest,
                                 const std::string& name) {
  if (inline_value) return *inline_value;
  if (auto next = rest.next()) return text::lossy_utf8(*next);
  return failf("{} needs a value", name);
}

}  // namespace pellakin::rt
