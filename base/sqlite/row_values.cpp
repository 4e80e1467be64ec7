#include "base/sqlite/row_values.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include "base/text/utf8.hpp"

namespace pellakin::sqlite::row {
namespace {

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_BLOB: return "Blob";
    case SQLITE_NULL: return "Null";
    default: return "Text";
  }
}

sqlite::Error column_error(std::string message) { return sqlite::Error{SQLITE_MISMATCH, std::move(message)}; }

// The column's storage type, or the error for a column the row does not have.
sqlite::Result<int> storage_type(const sqlite::Statement& st, int col) {
  if (col < 0 || col >= st.column_count()) return std::unexpected(column_error(fmt::format("Invalid column index: {}", col)));
  return st.column_type(col);
}

sqlite::Error wrong_type(const sqlite::Statement& st, int col, int type) {
  return column_error(fmt::format("Invalid column type {} at index: {}, name: {}", type_name(type), col, st.column_name(col)));
}

}  // namespace

sqlite::Result<std::optional<std::string>> opt_text(const sqlite::Statement& st, int col) {
  auto type = storage_type(st, col);
  if (!type) return std::unexpected(type.error());
  if (*type == SQLITE_NULL) return std::optional<std::string>();
  if (*type != SQLITE_TEXT) return std::unexpected(wrong_type(st, col, *type));
  std::string s = st.text(col);
  if (!text::is_valid_utf8(s)) {
    return std::unexpected(column_error(fmt::format("Invalid UTF-8 text at index: {}, name: {}", col, st.column_name(col))));
  }
  return std::optional<std::string>(std::move(s));
}

sqlite::Result<std::string> text(const sqlite::Statement& st, int col) {
  auto v = opt_text(st, col);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::unexpected(wrong_type(st, col, SQLITE_NULL));
  return std::move(**v);
}

sqlite::Result<std::optional<int64_t>> opt_integer(const sqlite::Statement& st, int col) {
  auto type = storage_type(st, col);
  if (!type) return std::unexpected(type.error());
  if (*type == SQLITE_NULL) return std::optional<int64_t>();
  if (*type != SQLITE_INTEGER) return std::unexpected(wrong_type(st, col, *type));
  return std::optional<int64_t>(st.int64(col));
}

sqlite::Result<int64_t> integer(const sqlite::Statement& st, int col) {
  auto v = opt_integer(st, col);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::unexpected(wrong_type(st, col, SQLITE_NULL));
  return **v;
}

sqlite::Result<bool> flag(const sqlite::Statement& st, int col) {
  auto v = integer(st, col);
  if (!v) return std::unexpected(v.error());
  return *v != 0;
}

sqlite::Result<std::optional<double>> opt_real(const sqlite::Statement& st, int col) {
  auto type = storage_type(st, col);
  if (!type) return std::unexpected(type.error());
  if (*type == SQLITE_NULL) return std::optional<double>();
  if (*type == SQLITE_INTEGER) return std::optional<double>(static_cast<double>(st.int64(col)));
  if (*type != SQLITE_FLOAT) return std::unexpected(wrong_type(st, col, *type));
  return std::optional<double>(st.real(col));
}

sqlite::Result<double> real(const sqlite::Statement& st, int col) {
  auto v = opt_real(st, col);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::unexpected(wrong_type(st, col, SQLITE_NULL));
  return **v;
}

}  // namespace pellakin::sqlite::row
