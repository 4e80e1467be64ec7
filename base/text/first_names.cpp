#include "base/text/first_names.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

namespace pellakin::text {

void FirstNames::add(const std::string& name) {
  auto has = [&](const std::vector<std::string>& v) { return std::find(v.begin(), v.end(), name) != v.end(); };
  if (has(names) || has(past_)) return;
  if (names.size() < most) return names.push_back(name);
  past_.push_back(name);
  ++more;
}

std::string FirstNames::text() const {
  std::string list = fmt::format("{}", fmt::join(names, ", "));
  if (more) list += fmt::format(" and {} more", more);
  return list;
}

}  // namespace pellakin::text
