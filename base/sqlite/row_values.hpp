#pragma once
// Strict reads of one result column: a value of another storage type (NULL where none is
// allowed, text in an integer column, bytes that are not UTF-8) or a missing column is a
// database error instead of SQLite's quiet conversion.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/sqlite/sqlite.hpp"

namespace pellakin::sqlite::row {

sqlite::Result<std::string> text(const sqlite::Statement& st, int col);
sqlite::Result<std::optional<std::string>> opt_text(const sqlite::Statement& st, int col);
sqlite::Result<int64_t> integer(const sqlite::Statement& st, int col);
sqlite::Result<std::optional<int64_t>> opt_integer(const sqlite::Statement& st, int col);
// An integer; any value but 0 is true.
sqlite::Result<bool> flag(const sqlite::Statement& st, int col);
// A real, or an integer widened.
sqlite::Result<double> real(const sqlite::Statement& st, int col);
sqlite::Result<std::optional<double>> opt_real(const sqlite::Statement& st, int col);

// Reads columns one after another into their fields; the first failure is kept and the reads
// after it are skipped.
struct Reader {
  const sqlite::Statement& st;
  std::optional<sqlite::Error> error;

  template <class T, class F>
  void operator()(T& out, F&& read, int col) {
    if (error) return;
    auto v = read(st, col);
    if (!v) error = v.error();
    else out = std::move(*v);
  }
};

}  // namespace pellakin::sqlite::row
