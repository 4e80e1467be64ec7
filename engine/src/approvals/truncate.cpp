#include "engine/src/approvals/truncate.hpp"

#include <fmt/core.h>

#include "base/text/utf8.hpp"

namespace pellakin::approvals {

std::string truncate_to_string(std::string_view text, std::size_t max_bytes) {
  return std::string(text::truncate_bytes(text, max_bytes));
}

std::string truncate_with_byte_count(std::string_view text) {
  std::string kept = truncate_to_string(text, 4096);
  if (kept.size() == text.size()) return kept;
  std::size_t left_out = text.size() - kept.size();
  return kept + fmt::format("\n\u2026 [{} more bytes not shown]", left_out);
}

}  // namespace pellakin::approvals
