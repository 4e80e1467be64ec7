#pragma once
// Reading the agents and memories of Tarnwick, another desktop agent application, from a
// private copy of its SQLite database. The import preview shows the result; applying the import
// (import_apply) builds on the same scan.
#include <optional>
#include <string>
#include <vector>

#include "base/core/result.hpp"
#include "engine/src/core/core.hpp"

namespace pellakin::xfer {

struct ImportedMemory {
  std::string text;
  std::string inclusion;
  std::string origin;
  bool operator==(const ImportedMemory&) const = default;
};

struct ImportCandidate {
  std::string name;  // secrets redacted
  std::string title;
  std::string instructions;
  std::string provider;
  std::vector<ImportedMemory> memories;
  std::optional<std::string> model;
  std::optional<std::string> workspace;  // none: the agent gets a new one
  std::optional<std::string> avatar_seed;
};

struct ImportScan {
  std::vector<ImportCandidate> candidates;
  std::vector<std::string> warnings;
};

// "tarnwick" is read; "brindle-kit" and "velmoor" have nothing to read ("Nothing to import at
// that path"); anything else "Unknown import source". `path` is the database file or a folder
// holding "tarnwick.db"; blank or absent means Tarnwick's usual folder in the home folder.
Result<ImportScan> scan_tarnwick_db(core::Core& core, const std::string& source, const std::optional<std::string>& path);

}  // namespace pellakin::xfer
