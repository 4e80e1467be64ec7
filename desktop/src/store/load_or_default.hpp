#pragma once
// Reading and writing the application's small JSON state files: a missing file gives the
// record's defaults silently; anything else that does not give the record (not a regular file,
// not readable, not UTF-8, not the record) is logged, moved aside to "<name>.json.bad" and gives
// the defaults too. Only regular files are read: a FIFO or a folder in a file's place never
// blocks or ends the start.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/fs/files.hpp"
#include "base/json/json.hpp"

namespace pellakin::desktop {

// The file's JSON value when `check` accepts it; else nothing (moved aside unless absent). When
// a file that could be read was moved aside, `moved_bytes` (if given) gets its bytes.
std::optional<Json> load_json_or_move_aside(const std::filesystem::path& path,
                                            const std::function<Status(const Json&)>& check,
                                            std::string* moved_bytes = nullptr);

// The record read by `read` (value, record to fill), or T{} with the rules above.
template <class T, class Read>
T load_or_default(const std::filesystem::path& path, Read&& read) {
  T record{};
  auto value = load_json_or_move_aside(path, [&](const Json& v) -> Status {
    T candidate{};
    if (auto r = read(v, candidate); !r) return r;
    record = std::move(candidate);
    return {};
  });
  (void)value;
  return record;
}

// Every state file of the application is written through this one durable replacement.
inline Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes) {
  return fs::write_state_file(path, bytes);
}

}  // namespace pellakin::desktop
