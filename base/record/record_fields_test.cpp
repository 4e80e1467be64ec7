#include "base/record/record_fields.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/json/member_writer.hpp"

namespace pellakin::record {
namespace {

struct Sample {
  int64_t id = 0;
  std::string name;
  std::optional<std::string> note;
  std::optional<int64_t> parent;
  bool done = false;
  double cost = 0;
  std::optional<double> ratio;
  std::vector<std::string> tags;
  Json extra;
};

Json sample_summary(const Sample& s) { return Json{{"tagCount", s.tags.size()}}; }

// JSON order on purpose unlike the column order: the list decides each.
constexpr Field<Sample> sample_fields[] = {
    {"name", &Sample::name, 1},     {"id", &Sample::id, 0},         {"note", &Sample::note, 2},
    {"parentId", &Sample::parent, 3}, {"done", &Sample::done, 4},   {"costUsd", &Sample::cost, 5},
    {"ratio", &Sample::ratio, 6},   {"tags", &Sample::tags},        {"extra", &Sample::extra, 7},
    {"summary", &sample_summary},
};

std::string written(const Sample& s) {
  std::string out;
  json::MemberWriter w(out);
  write_fields<Sample>(w, s, sample_fields);
  w.close();
  return out;
}

TEST(RecordFields, BothWritersKeepDeclaredOrderAndTheNullAndFloatRules) {
  Sample full{7, "a\"b", "n", 3, true, 0.1, 1e-7, {"x", "y"}, Json{{"k", 2.0}}};
  Sample empty;
  empty.cost = std::numeric_limits<double>::quiet_NaN();
  empty.ratio = std::numeric_limits<double>::infinity();
  const std::pair<Sample, std::string_view> cases[] = {
      {full,
       R"({"name":"a\"b","id":7,"note":"n","parentId":3,"done":true,"costUsd":0.1,"ratio":1e-7,"tags":["x","y"],)"
       R"("extra":{"k":2.0},"summary":{"tagCount":2}})"},
      {empty,
       R"({"name":"","id":0,"note":null,"parentId":null,"done":false,"costUsd":null,"ratio":null,"tags":[],)"
       R"("extra":null,"summary":{"tagCount":0}})"},
  };
  for (const auto& [sample, expected] : cases) {
    EXPECT_EQ(json::write(to_json<Sample>(sample, sample_fields)), expected);
    EXPECT_EQ(written(sample), expected);
  }
}

struct Pair {
  std::string name;
  std::optional<int64_t> count;
  std::vector<std::string> tags;
};
constexpr Field<Pair> pair_fields[] = {
    Field<Pair>{"name", &Pair::name}.must(), {"count", &Pair::count}, {"tags", &Pair::tags}};

TEST(RecordFields, TheJsonFormReadsBackByTheSameList) {
  auto read = [](std::string_view text, json::fields::ArrayForm form = json::fields::ArrayForm::refused) {
    Pair p;
    p.count = 9;
    auto r = json_reader<Pair>("Pair", p, pair_fields, form).read(*json::parse(text));
    return r ? json::write(to_json<Pair>(p, pair_fields)) : r.error();
  };
  EXPECT_EQ(read(R"({"tags":["a"],"x":1,"name":"n"})"), R"({"name":"n","count":9,"tags":["a"]})");
  EXPECT_EQ(read(R"({"name":"n","count":null})"), R"({"name":"n","count":null,"tags":[]})");
  EXPECT_EQ(read(R"({"count":1})"), "missing field `name`");
  EXPECT_EQ(read(R"({"name":1})"), "invalid type: integer `1`, expected a string");
  EXPECT_EQ(read(R"(["n",2])", json::fields::ArrayForm::trailing_defaults), R"({"name":"n","count":2,"tags":[]})");
}

struct Sparse {
  std::string id;
  std::optional<uint64_t> size;
  std::optional<std::string> note;
  bool flagged = false;
};
Json sparse_flagged(const Sparse& s) { return s.flagged ? Json(true) : Json(nullptr); }
constexpr Field<Sparse> sparse_fields[] = {
    {"id", &Sparse::id},
    Field<Sparse>{"size", &Sparse::size}.or_left_out(),
    {"note", &Sparse::note},
    Field<Sparse>{"flagged", &sparse_flagged}.or_left_out(),
};

TEST(RecordFields, AFieldLeftOutWhenAbsentIsMissingFromBothWritersAndReadsBack) {
  const std::pair<Sparse, std::string_view> cases[] = {
      {Sparse{"a", std::nullopt, std::nullopt, false}, R"({"id":"a","note":null})"},
      {Sparse{"b", 18446744073709551615u, "n", true},
       R"({"id":"b","size":18446744073709551615,"note":"n","flagged":true})"},
      {Sparse{"c", 0, std::nullopt, false}, R"({"id":"c","size":0,"note":null})"},
  };
  for (const auto& [sparse, expected] : cases) {
    EXPECT_EQ(json::write(to_json<Sparse>(sparse, sparse_fields)), expected);
    std::string out;
    write_object<Sparse>(out, sparse, sparse_fields);
    EXPECT_EQ(out, expected);
    Sparse back;
    ASSERT_TRUE(json_reader<Sparse>("Sparse", back, sparse_fields).read(*json::parse(expected)));
    EXPECT_EQ(back.size, sparse.size) << expected;
  }
  Sparse s;
  s.size = 4;
  EXPECT_TRUE(json_reader<Sparse>("Sparse", s, sparse_fields).read(*json::parse(R"({"id":"x","size":null})")));
  EXPECT_FALSE(s.size);
  EXPECT_EQ(json_reader<Sparse>("Sparse", s, sparse_fields).read(*json::parse(R"({"size":-1})")).error(),
            "invalid value: integer `-1`, expected u64");
}

class RecordRows : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = sqlite::Database::open_memory();
    ASSERT_TRUE(opened) << opened.error().message;
    db = std::move(*opened);
  }
  Sample read(std::string_view select, std::optional<std::string>* error = nullptr) {
    auto st = db.query(select);
    EXPECT_TRUE(st) << st.error().message;
    EXPECT_TRUE(*st->step());
    Sample s;
    s.name = "untouched";
    auto r = read_row<Sample>(*st, s, sample_fields);
    if (error) *error = r ? std::nullopt : std::optional(r.error().message);
    else EXPECT_TRUE(r) << r.error().message;
    return s;
  }
  sqlite::Database db;
};

TEST_F(RecordRows, ReadsEachDeclaredColumnIntoItsMember) {
  Sample s = read("SELECT 5, 'n', NULL, 9, 1, 2, NULL, '{\"a\":1}'");
  EXPECT_EQ(s.id, 5);
  EXPECT_EQ(s.name, "n");
  EXPECT_FALSE(s.note);
  EXPECT_EQ(s.parent, 9);
  EXPECT_TRUE(s.done);
  EXPECT_EQ(s.cost, 2.0);  // an integer widened
  EXPECT_FALSE(s.ratio);
  EXPECT_EQ(s.extra, (Json{{"a", 1}}));
  EXPECT_EQ(read("SELECT 5, 'n', NULL, 9, 1, 2, NULL, 'not json'").extra, nullptr);
}

TEST_F(RecordRows, AWrongStorageTypeIsTheErrorOfItsColumn) {
  std::optional<std::string> error;
  Sample s = read("SELECT 5, NULL, NULL, 'x', 1, 2, NULL, NULL", &error);
  // The JSON order reads `name` (column 1) first.
  ASSERT_TRUE(error);
  EXPECT_NE(error->find("index: 1"), std::string::npos) << *error;
  EXPECT_EQ(s.name, "untouched");
  read("SELECT 5, 'n', NULL, 'x', 1, 2, NULL, NULL", &error);
  ASSERT_TRUE(error);
  EXPECT_NE(error->find("Invalid column type Text at index: 3"), std::string::npos) << *error;
}

}  // namespace
}  // namespace pellakin::record
