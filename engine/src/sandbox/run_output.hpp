#pragma once
// Two services of the run-end checks: the kept output of a script run found by its run id, and
// a fingerprint of an output that ignores changed numbers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/text/utf8.hpp"

namespace pellakin::sandbox {

struct KeptOutput {
  std::string text;  // decoded as UTF-8, invalid sequences replaced
  bool truncated = false;
};

// Walks the process-wide list of started runs under its lock (`runs.with(f)`), asking each
// entry for its run id (`run_id_of(entry)`, which takes the entry's state lock) and, for the
// first match, its kept output (`output_of(entry)` -> {bytes, truncated}, under the output lock).
// Nothing when no run has that id.
template <class LockedRuns, class RunIdOf, class OutputOf>
std::optional<KeptOutput> script_run_output(LockedRuns& runs, std::string_view run_id, RunIdOf run_id_of,
                                            OutputOf output_of) {
  return runs.with([&](auto& entries) -> std::optional<KeptOutput> {
    for (auto& entry : entries) {
      if (run_id_of(entry) != run_id) continue;
      auto [bytes, truncated] = output_of(entry);
      return KeptOutput{text::lossy_utf8(bytes), truncated};
    }
    return std::nullopt;
  });
}

// Every run of ASCII digits counts as one "#", so outputs that differ only in their numbers
// (durations, counts) compare equal.
uint64_t output_fingerprint(std::string_view text);

}  // namespace pellakin::sandbox
