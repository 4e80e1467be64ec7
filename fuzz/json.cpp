// Fuzzes the strict JSON reader and both writers: whatever the reader accepts, each writer's text
// reads back to the same value and writes again to the same text.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/json/json.hpp"
#include "fuzz/fuzz_check.hpp"

using namespace pellakin;
using pellakin::fuzzing::fuzz_check;

namespace {

// The same value, numbers by kind so that an integer written back as a double is caught, and
// object members in order unless `any_order` (write_sorted orders keys).
bool json_same(const Json& a, const Json& b, bool any_order = false) {
  // Signed and unsigned integers are one kind: "-0" reads signed and writes back as "0".
  if (a.is_number_integer() && b.is_number_integer()) return a == b;
  if (a.type() != b.type() || a.size() != b.size()) return false;
  if (a.is_array()) {
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!json_same(a[i], b[i], any_order)) return false;
    return true;
  }
  if (a.is_object()) {
    auto ib = b.begin();
    for (auto ia = a.begin(); ia != a.end(); ++ia, ++ib) {
      auto other = any_order ? b.find(ia.key()) : ib;
      if (other == b.end() || other.key() != ia.key()) return false;
      if (!json_same(ia.value(), other.value(), any_order)) return false;
    }
    return true;
  }
  if (a.is_number_float()) {
    double x = a.get<double>(), y = b.get<double>();
    return x == y || (x != x && y != y);
  }
  return a == b;
}
}  // namespace

PELLAKIN_FUZZ_TARGET(json) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto value = json::parse(in);
  if (!value) return 0;
  fuzz_check(json::parse_lenient(in).has_value());

  std::string text = json::write(*value);
  fuzz_check(json_serialized_len(*value) == text.size());
  auto again = json::parse(text);
  fuzz_check(again.has_value() && json_same(*value, *again));
  fuzz_check(json::write(*again) == text);

  std::string sorted = json::write_sorted(*value);
  fuzz_check(json_serialized_len(*value) == sorted.size());
  auto sorted_again = json::parse(sorted);
  fuzz_check(sorted_again.has_value() && json_same(*value, *sorted_again, true));
  fuzz_check(json::write_sorted(*sorted_again) == sorted);

  auto pretty_again = json::parse(json::write_pretty(*value));
  fuzz_check(pretty_again.has_value() && json_same(*value, *pretty_again));
  return 0;
}
