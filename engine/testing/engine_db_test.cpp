#include "engine/testing/engine_db_test.hpp"

#include "engine/src/db/open.hpp"

namespace pellakin::testing {

void EngineDbTest::SetUp() {
  auto opened = db::open_database(dir / "pellakin.sqlite3");
  ASSERT_TRUE(opened) << opened.error().message;
  db = std::move(*opened);
}

}  // namespace pellakin::testing
