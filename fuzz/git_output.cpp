// Fuzzes the readers of git's porcelain v2 status and numstat output (-z forms), which an agent
// can shape through the file names it creates. The first byte picks the reader.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/src/coding_git/status_parse.hpp"
#include "fuzz/fuzz_check.hpp"

using namespace pellakin;
using namespace pellakin::coding_git;
using pellakin::fuzzing::fuzz_check;

namespace {
bool no_nul(std::string_view s) { return s.find('\0') == std::string_view::npos; }
}  // namespace

PELLAKIN_FUZZ_TARGET(git_output) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::size_t records = 1;
  for (char c : in) records += c == '\0';
  if (data[0] & 1) {
    PorcelainStatus status = parse_status_porcelain_v2(in);
    fuzz_check(status.entries.size() <= records);
    for (const auto& e : status.entries) {
      fuzz_check(no_nul(e.path) && (!e.orig_path || no_nul(*e.orig_path)));
    }
  } else {
    auto entries = changed_files_from_numstat(in);
    fuzz_check(entries.size() <= records);
    for (const auto& e : entries) {
      fuzz_check(no_nul(e.path) && (!e.old_path || no_nul(*e.old_path)));
      fuzz_check(!e.binary || (e.added == 0 && e.removed == 0));
    }
  }
  return 0;
}
