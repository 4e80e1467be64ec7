// Fuzzes the entry checks of an import archive's two tar listings. The first byte picks the
// form: raw (the rest is the plain listing, a NUL, the long listing) or generated (each line of
// the rest is one entry name, listed as GNU tar lists a file with the size its first byte says).
// An accepted listing never names anything outside the archive's own folders.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "engine/src/export/archive_checks.hpp"
#include "fuzz/fuzz_check.hpp"

using namespace pellakin;
using pellakin::fuzzing::fuzz_check;

namespace {

// Lines as tar's output is read: a carriage return before the line feed is part of the ending.
std::vector<std::string_view> archive_fuzz_lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// What unpacking the name could reach: nothing absolute, no step up, a known first folder.
bool stays_inside(std::string_view name) {
  if (name.starts_with('/')) return false;
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (pos <= name.size()) {
    auto slash = name.find('/', pos);
    std::string_view part = name.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    if (part == "..") return false;
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  if (parts.empty()) return true;
  if (parts[0] == "pellakin.sqlite3") return parts.size() == 1;
  return parts[0] == "skills" || parts[0] == "attachments" || parts[0] == "browser-profiles";
}
}  // namespace

PELLAKIN_FUZZ_TARGET(archive_listing) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string plain, long_listing;
  if (data[0] & 1) {
    auto nul = in.find('\0');
    plain = std::string(in.substr(0, nul));
    if (nul != std::string_view::npos) long_listing = std::string(in.substr(nul + 1));
  } else {
    for (std::string_view name : archive_fuzz_lines(in)) {
      uint64_t bytes = name.empty() ? 0 : uint64_t{static_cast<unsigned char>(name[0])} << 24;
      bool folder = name.ends_with('/');
      plain += std::string(name) + "\n";
      long_listing += std::string(folder ? "drwxr-xr-x" : "-rw-r--r--") + " user/group " + std::to_string(bytes) +
                      " 2024-01-02 03:04 " + std::string(name) + "\n";
    }
  }
  if (xfer::check_tar_listing(plain, long_listing)) {
    for (std::string_view name : archive_fuzz_lines(plain)) {
      fuzz_check(stays_inside(name) && name.find('\\') == std::string_view::npos);
    }
  }
  return 0;
}
