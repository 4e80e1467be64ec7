#include "base/record/record_fields.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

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

// The kinds the other readers of field lists use (arguments, the service's answers), and a member
// read by its own reader.
struct Wide {
  int32_t small = 0;
  std::optional<bool> on;
  std::optional<std::vector<std::string>> names;
  std::vector<int64_t> ids;
  std::optional<std::vector<int64_t>> more_ids;
  std::optional<std::map<std::string, std::string>> env;
  std::optional<Json> raw;
  std::optional<Pair> pair;
  std::string label = "default";
};
Result<Pair> read_pair(const Json& v) { return read_record<Pair>("Pair", v, pair_fields); }
constexpr Field<Wide> wide_fields[] = {
    {"small", &Wide::small}, {"on", &Wide::on},       {"names", &Wide::names}, {"ids", &Wide::ids},
    {"moreIds", &Wide::more_ids}, {"env", &Wide::env}, {"raw", &Wide::raw},
    read_by<&Wide::pair, read_pair>("pair"),          {"label", &Wide::label},
};

TEST(RecordFields, EveryKindReadsBackWhatItWrites) {
  static_assert(std::size(wide_fields) == 9 && required_count<Wide>(wide_fields) == 0);
  Wide full{-7, true, std::vector<std::string>{"a"}, {1, -2}, std::vector<int64_t>{3}, std::map<std::string, std::string>{{"K", "v"}},
            Json{{"x", 1}}, Pair{"p", 2, {}}, "l"};
  // The own-read member is not written; the rest in declared order, null when absent.
  constexpr std::string_view full_text =
      R"({"small":-7,"on":true,"names":["a"],"ids":[1,-2],"moreIds":[3],"env":{"K":"v"},"raw":{"x":1},"label":"l"})";
  constexpr std::string_view empty_text =
      R"({"small":0,"on":null,"names":null,"ids":[],"moreIds":null,"env":null,"raw":null,"label":"default"})";
  EXPECT_EQ(json::write(to_json<Wide>(full, wide_fields)), full_text);
  EXPECT_EQ(json::write(to_json<Wide>(Wide{}, wide_fields)), empty_text);
  std::string out;
  write_object<Wide>(out, full, wide_fields);
  EXPECT_EQ(out, full_text);

  Wide back;
  back.raw = Json(1);
  ASSERT_TRUE(json_reader<Wide>("Wide", back, wide_fields).read(*json::parse(full_text)));
  EXPECT_EQ(json::write(to_json<Wide>(back, wide_fields)), full_text);
  ASSERT_TRUE(json_reader<Wide>("Wide", back, wide_fields).read(*json::parse(empty_text)));
  EXPECT_EQ(json::write(to_json<Wide>(back, wide_fields)), empty_text);
}

TEST(RecordFields, AMemberReadByItsOwnReaderAndTheRuleForNulls) {
  auto read = [](std::string_view text, Nulls nulls = Nulls::refused) -> std::string {
    Wide w;
    w.pair = Pair{"old", {}, {}};
    auto r = json_reader<Wide>("Wide", w, wide_fields, json::fields::ArrayForm::refused, nulls).read(*json::parse(text));
    if (!r) return r.error();
    return w.pair ? w.label + "/" + w.pair->name : w.label + "/none";
  };
  EXPECT_EQ(read(R"({"pair":{"name":"n"}})"), "default/n");
  EXPECT_EQ(read(R"({"pair":null})"), "default/none");
  EXPECT_EQ(read(R"({"pair":{}})"), "missing field `name`");
  EXPECT_EQ(read(R"({"label":null})"), "invalid type: null, expected a string");
  EXPECT_EQ(read(R"({"label":null})", Nulls::keep_default), "default/old");
  EXPECT_EQ(read(R"({"label":7})", Nulls::keep_default), "invalid type: integer `7`, expected a string");
  // An optional member is none for null whichever rule holds.
  Wide w;
  w.on = true;
  ASSERT_TRUE(json_reader<Wide>("Wide", w, wide_fields, json::fields::ArrayForm::refused, Nulls::keep_default)
                  .read(*json::parse(R"({"on":null})")));
  EXPECT_FALSE(w.on);
  EXPECT_EQ(json_reader<Wide>("Wide", w, wide_fields).read(*json::parse(R"({"small":2147483648})")).error(),
            "invalid value: integer `2147483648`, expected i32");
  EXPECT_EQ(json_reader<Wide>("Wide", w, wide_fields).read(*json::parse(R"({"env":{"K":1}})")).error(),
            "invalid type: integer `1`, expected a string");
}

TEST(RecordFields, AListOfRecordsReadsEachByTheListOrFailsWhole) {
  auto read = [](std::string_view text, json::fields::ArrayForm form = json::fields::ArrayForm::refused) {
    auto list = read_records<Pair>("Pair", *json::parse(text), pair_fields, form);
    return list ? json::write(list_to_json<Pair>(*list, pair_fields)) : list.error();
  };
  EXPECT_EQ(read(R"([{"name":"a"},{"name":"b","count":2}])"),
            R"([{"name":"a","count":null,"tags":[]},{"name":"b","count":2,"tags":[]}])");
  EXPECT_EQ(read(R"([{"name":"a"},{"count":2}])"), "missing field `name`");
  EXPECT_EQ(read(R"({"name":"a"})"), "invalid type: map, expected a sequence");
  EXPECT_EQ(read(R"([["a"]])"), "invalid type: sequence, expected struct Pair");
  EXPECT_EQ(read(R"([["a"]])", json::fields::ArrayForm::trailing_defaults), R"([{"name":"a","count":null,"tags":[]}])");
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
