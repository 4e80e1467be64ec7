#pragma once
// A test with an engine database file of its own, opened (and migrated) as the engine opens it.
#include <gtest/gtest.h>

#include "base/sqlite/sqlite.hpp"
#include "base/testing/temp_dir.hpp"

namespace pellakin::testing {

class EngineDbTest : public ::testing::Test {
 protected:
  // A fixture that sets up more calls this first.
  void SetUp() override;

  TempDir dir;
  sqlite::Database db;
};

}  // namespace pellakin::testing
