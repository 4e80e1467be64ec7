#include "engine/src/export/import_journal.hpp"

#include <gtest/gtest.h>

namespace pellakin::xfer {
namespace {

TEST(Journal, ReadsBothFormsAndRefusesMissingOrRepeatedKeys) {
  EXPECT_EQ(*parse_journal(R"({"items":["pellakin.sqlite3"],"at":17,"other":{}})"),
            (Journal{17, {"pellakin.sqlite3"}}));
  EXPECT_EQ(*parse_journal(R"([5,["pellakin.sqlite3","skills"]])"), (Journal{5, {"pellakin.sqlite3", "skills"}}));
  struct Case {
    std::string text, error;
  } bad[] = {
      {R"({"items":[]})", "missing field `at`"},
      {R"({"at":1})", "missing field `items`"},
      {R"({"at":1,"at":2,"items":[]})", "duplicate field `at`"},
      {R"({"at":"1","items":[]})", "invalid type: string \"1\", expected i64"},
      {R"({"at":1,"items":[3]})", "invalid type: integer `3`, expected a string"},
  };
  for (const auto& c : bad) {
    auto r = parse_journal(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
  EXPECT_EQ(write_journal({1700000000123, {"pellakin.sqlite3", "attachments"}}),
            R"({"at":1700000000123,"items":["pellakin.sqlite3","attachments"]})");
}

}  // namespace
}  // namespace pellakin::xfer
