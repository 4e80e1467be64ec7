#pragma once
// Reading stored records from JSON by the one set of rules they share: members in any order,
// unknown members skipped, a missing required member "missing field `{}`", strict value types,
// and (where a record allows it) the array of its field values in declared order.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/json.hpp"

namespace pellakin::json::fields {

Status read_bool(const Json& v, bool& out);
// null reads as absent.
Status read_opt_bool(const Json& v, std::optional<bool>& out);
Status read_text(const Json& v, std::string& out);
// null reads as absent.
Status read_opt_text(const Json& v, std::optional<std::string>& out);
Status read_u32(const Json& v, uint32_t& out);
Status read_u64(const Json& v, uint64_t& out);
Status read_opt_u32(const Json& v, std::optional<uint32_t>& out);
// null reads as absent.
Status read_opt_u64(const Json& v, std::optional<uint64_t>& out);
Status read_i64(const Json& v, int64_t& out);
// null reads as absent.
Status read_opt_i64(const Json& v, std::optional<int64_t>& out);
// Any JSON number; null reads as absent.
Status read_opt_f64(const Json& v, std::optional<double>& out);
// An array of texts (null is a wrong type).
Status read_text_list(const Json& v, std::vector<std::string>& out);

// An array whose elements are read one by one into a fresh T.
template <class T, class F>
Status read_list(const Json& v, std::vector<T>& out, F&& read_one) {
  if (!v.is_array()) return fail(json::invalid_type(v, "a sequence"));
  std::vector<T> items;
  items.reserve(v.size());
  for (const auto& element : v) {
    T item{};
    if (auto r = read_one(element, item); !r) return r;
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return {};
}

enum class ArrayForm {
  refused,            // only an object is a record
  every_field,        // an array of exactly one value per field
  trailing_defaults,  // an array of at most one value per field; missing ones keep their default
};

// The fields of one record in declared order, each with the reader of its value. A reader is
// handed the member's value (or the array element) and writes it into the record.
class StructReader {
 public:
  using ReadValue = std::function<Status(const Json&)>;

  explicit StructReader(std::string_view name, ArrayForm array_form = ArrayForm::refused)
      : name_(name), array_form_(array_form) {}

  StructReader& required(std::string_view key, ReadValue read);
  // A missing member leaves the record's default in place.
  StructReader& optional(std::string_view key, ReadValue read);
  // An object none of whose members is a declared field fails by its first member ("unknown
  // field `{}`, expected …"): for what a caller sends, where a misspelt key alone would change
  // nothing, or reset a record sent whole, and be answered as done. An unknown member beside a
  // known one is still skipped (a newer caller's setting).
  StructReader& refuse_unknown_alone();

  Status read(const Json& value) const;

 private:
  struct Field {
    std::string_view key;
    bool required;
    ReadValue read;
  };
  Status read_array(const Json& value) const;

  std::string_view name_;
  ArrayForm array_form_;
  std::vector<Field> fields_;
  bool refuse_unknown_alone_ = false;
};

// Writers' side: an absent value is null, a number that is not finite too.
Json value_or_null(const std::optional<std::string>& v);
Json value_or_null(const std::optional<int64_t>& v);
Json value_or_null(const std::optional<uint32_t>& v);
Json value_or_null(const std::optional<bool>& v);
Json finite_or_null(const std::optional<double>& v);
Json text_array(const std::vector<std::string>& items);

// The stored text as one JSON value, or the reader's error (a member given twice is
// "duplicate field `{}`").
Result<Json> parse_text(std::string_view text);

}  // namespace pellakin::json::fields
