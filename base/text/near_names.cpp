#include "base/text/near_names.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/text/utf8.hpp"

namespace pellakin::text {
namespace {

std::u32string code_points(std::string_view s) {
  std::u32string out;
  for (std::size_t pos = 0; pos < s.size();) out.push_back(next_code_point(s, pos));
  return out;
}

}  // namespace

std::size_t edit_distance(std::string_view a, std::string_view b) {
  const std::u32string x = code_points(a), y = code_points(b);
  std::vector<std::size_t> row(y.size() + 1);
  for (std::size_t j = 0; j <= y.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= x.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= y.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (x[i - 1] == y[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[y.size()];
}

std::string near_names(std::string_view word, std::span<const std::string_view> names, std::size_t most) {
  if (word.empty()) return {};
  const std::size_t reach = code_points(word).size() > 4 ? 2 : 1;
  std::vector<std::pair<std::size_t, std::string_view>> near;
  for (const auto name : names)
    if (const std::size_t d = edit_distance(word, name); d > 0 && d <= reach) near.emplace_back(d, name);
  std::sort(near.begin(), near.end());
  near.erase(std::unique(near.begin(), near.end()), near.end());
  if (near.size() > most) near.resize(most);
  std::string out;
  for (std::size_t i = 0; i < near.size(); ++i) {
    if (i) out += i + 1 == near.size() ? " or " : ", ";
    out += "`" + std::string(near[i].second) + "`";
  }
  return out;
}

}  // namespace pellakin::text
