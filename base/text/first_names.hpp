#pragma once
// How a sentence names a long list: the first few names, each once, and a count of the rest.
#include <cstddef>
#include <string>
#include <unordered_set>
#include <vector>

namespace pellakin::text {

struct FirstNames {
  explicit FirstNames(std::size_t most) : most(most) {}

  std::size_t most;
  std::vector<std::string> names;
  std::size_t more = 0;  // the names not shown, each counted once

  // A name already taken is not taken or counted again.
  void add(const std::string& name);
  // "a, b, c" or "a, b, c and 2 more".
  std::string text() const;

 private:
  std::unordered_set<std::string> seen_;  // shown and counted alike
};

}  // namespace pellakin::text
