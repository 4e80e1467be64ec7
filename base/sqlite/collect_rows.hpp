#pragma once
// Every row of a query read into a list by one row reader. A step or a read that fails fails the
// whole list, so a list cut short is never taken for the full one.
#include <type_traits>
#include <utility>
#include <vector>

#include "base/sqlite/sqlite.hpp"

namespace pellakin::sqlite {

namespace detail {
template <class T>
struct RowRead {
  using type = T;
  static constexpr bool fails = false;
};
template <class T>
struct RowRead<Result<T>> {
  using type = T;
  static constexpr bool fails = true;
};
}  // namespace detail

// `read` takes the statement on its row and gives the value, or a Result of it.
template <class F>
auto collect_rows(Statement& st, F&& read) {
  using Read = detail::RowRead<std::remove_cvref_t<std::invoke_result_t<F&, const Statement&>>>;
  using T = typename Read::type;
  std::vector<T> out;
  for (;;) {
    auto row = st.step();
    if (!row) return Result<std::vector<T>>(std::unexpected(row.error()));
    if (!*row) return Result<std::vector<T>>(std::move(out));
    if constexpr (Read::fails) {
      auto value = read(std::as_const(st));
      if (!value) return Result<std::vector<T>>(std::unexpected(value.error()));
      out.push_back(std::move(*value));
    } else {
      out.push_back(read(std::as_const(st)));
    }
  }
}

}  // namespace pellakin::sqlite
