#pragma once
// One-statement helpers over the connection's statement cache, for statements run on every
// turn or request: prepared once, then only bound, stepped and reset.
#include <optional>
#include <string_view>

#include "base/sqlite/sqlite.hpp"

namespace pellakin::sqlite {

// `Database::execute` through the cache: the number of rows changed.
template <class... A>
Result<int> cached_execute(Database& db, std::string_view sql, const A&... args) {
  auto st = db.cached(sql);
  if (!st) return std::unexpected(st.error());
  if (auto b = (*st)->bind_all(args...); !b) return std::unexpected(b.error());
  return (*st)->run();
}

// `Database::query_value` through the cache: the first column of the first row, if any.
template <class T, class... A>
Result<std::optional<T>> cached_value(Database& db, std::string_view sql, const A&... args) {
  auto st = db.cached(sql);
  if (!st) return std::unexpected(st.error());
  if (auto b = (*st)->bind_all(args...); !b) return std::unexpected(b.error());
  auto row = (*st)->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<T>();
  return std::optional<T>((*st)->template get<T>(0));
}

}  // namespace pellakin::sqlite
