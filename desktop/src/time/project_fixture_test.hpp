#pragma once
// A time database with the project tables as the tracker lays them out, for the index and key tests.
#include <string>

#include "base/testing/temp_dir.hpp"
#include "desktop/src/time/store/time_db.hpp"

namespace pellakin::desktop::time {

class ProjectDbFixture {
 public:
  ProjectDbFixture();
  // Runs SQL on the writer connection; the test fails when it does.
  void sql(const std::string& statements);
  TimeDb query();

  pellakin::testing::TempDir dir;
  TimeDb writer;
};

}  // namespace pellakin::desktop::time
