#pragma once
// Completion of a staged data import at start: the import leaves a prepared copy of the data
// set in "import-staging" with the journal ".swap.json"; the next opening swaps it in before the
// database is opened and moves what it replaces into "pre-import-<at>".
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "engine/src/export/import_journal.hpp"

namespace pellakin::startup {

using xfer::Journal;

// Renames `source` (status taken without following links) to `name` in `target_dir`; a missing
// source is no error. An earlier copy of that name is never replaced: the item then takes the
// first free name "<name>.<k>".
Status move_aside(const std::filesystem::path& source, const std::filesystem::path& target_dir,
                  const std::string& name);

struct StagedImportOutcome {
  enum class State {
    nothing,      // nothing was staged
    finished,     // swapped in; the replaced items are in the pre-import folder
    failed_whole,  // failed, but the data in place is one whole set (the old or the new one)
    failed_mixed,  // failed after part of the staged data was swapped in: do not open it
  };
  State state = State::nothing;
  std::string error;  // the reason, for the two failures
};

// Swaps a staged import in, or resumes one that an earlier start left half done. Failures are
// written to standard error as "Data import did not finish: {}" and returned in the outcome.
StagedImportOutcome finish_staged_import(const std::filesystem::path& data_dir);

}  // namespace pellakin::startup
