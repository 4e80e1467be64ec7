#pragma once
// One column of a query's rows, collected in order (id lists and the like).
#include <string_view>
#include <vector>

#include "base/sqlite/sqlite.hpp"

namespace pellakin::sqlite {

// The first column of every row, in the query's order. A step that fails fails the whole read,
// so a list cut short is never taken for the full one.
template <class T, class... A>
Result<std::vector<T>> query_column(Database& db, std::string_view sql, const A&... args) {
  auto st = db.query(sql, args...);
  if (!st) return std::unexpected(st.error());
  std::vector<T> out;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    out.push_back(st->template get<T>(0));
  }
}

}  // namespace pellakin::sqlite
