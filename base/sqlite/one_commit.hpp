#pragma once
// Steps that make one logical change, written as one commit: one write lock and one log append
// instead of one per statement, and a crash leaves all of them or none. Should the transaction
// not begin or not commit (it is rolled back then), the steps run again, each statement
// committing on its own as it would without this. Inside a caller's transaction they just run.
// So `steps(db)` may run twice: its writes must be safe to repeat, and it must not publish
// anything (events go out after this returns, once the data is there).
#include <type_traits>
#include <utility>

#include "base/sqlite/sqlite.hpp"

namespace pellakin::sqlite {

template <class F>
auto in_one_commit(Database& db, F&& steps) -> std::invoke_result_t<F&, Database&> {
  using Out = std::invoke_result_t<F&, Database&>;
  if (!db.in_transaction()) {
    if (auto tx = Transaction::immediate(db)) {
      if constexpr (std::is_void_v<Out>) {
        steps(db);
        if (tx->commit()) return;
      } else {
        Out out = steps(db);
        if (tx->commit()) return out;
      }
    }  // a transaction left uncommitted is rolled back here
  }
  return steps(db);
}

}  // namespace pellakin::sqlite
