#pragma once
// The journal ".swap.json" a staged data import leaves beside its prepared copy: when it was
// staged and which items it replaces. The import writes it; the next opening reads it.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"

namespace pellakin::xfer {

struct Journal {
  int64_t at = 0;
  std::vector<std::string> items;
  bool operator==(const Journal&) const = default;
};

// Keys in any order, unknown keys ignored, or the array form [at, items].
Result<Journal> parse_journal(std::string_view text);
// Compact JSON without a line end.
std::string write_journal(const Journal& journal);

}  // namespace pellakin::xfer
