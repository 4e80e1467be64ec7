#include "base/text/first_names.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace pellakin::text {

void FirstNames::add(const std::string& name) {
  // A set: a sentence may be handed tens of thousands of names, most of them seen before.
  if (!seen_.insert(name).second) return;
  if (names.size() < most) return names.push_back(name);
  ++more;
}

std::string FirstNames::text() const {
  std::string list = fmt::format("{}", fmt::join(names, ", "));
  if (more) list += fmt::format(" and {} more", more);
  return list;
}

}  // namespace pellakin::text
