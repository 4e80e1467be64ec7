#pragma once
// Strict reads of one result column: a value of another storage type (NULL where none is
// allowed, text in an integer column, bytes that are not UTF-8) or a missing column is a
// database error instead of SQLite's quiet conversion.
#include <cstdint>
#include <optional>
#include <string>

#include "base/sqlite/sqlite.hpp"

namespace pellakin::agent::row {

sqlite::Result<std::string> text(const sqlite::Statement& st, int col);
sqlite::Result<std::optional<std::string>> opt_text(const sqlite::Statement& st, int col);
sqlite::Result<int64_t> integer(const sqlite::Statement& st, int col);
sqlite::Result<std::optional<int64_t>> opt_integer(const sqlite::Statement& st, int col);
// An integer; any value but 0 is true.
sqlite::Result<bool> flag(const sqlite::Statement& st, int col);
// A real, or an integer widened.
sqlite::Result<double> real(const sqlite::Statement& st, int col);
sqlite::Result<std::optional<double>> opt_real(const sqlite::Statement& st, int col);

}  // namespace pellakin::agent::row
