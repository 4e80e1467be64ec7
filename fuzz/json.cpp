// Fuzzes the strict JSON reader and both writers: whatever the reader accepts, each writer's text
// reads back to the same value and writes again to the same text.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/json/json.hpp"

using namespace pellakin;

namespace {
void json_fuzz_check(bool ok) {
  if (!ok) std::abort();
}

// The same value, object members compared in order (ordered_json's == already does) and numbers
// by kind, so an integer written back as a double is caught.
bool json_same(const Json& a, const Json& b) {
  // Signed and unsigned integers are one kind: "-0" reads signed and writes back as "0".
  if (a.is_number_integer() && b.is_number_integer()) return a == b;
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!json_same(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
      if (ia.key() != ib.key() || !json_same(ia.value(), ib.value())) return false;
    return true;
  }
  if (a.is_number_float()) {
    double x = a.get<double>(), y = b.get<double>();
    return x == y || (x != x && y != y);
  }
  return a == b;
}

// write_sorted orders keys; compare member sets instead of orders.
bool json_same_unordered(const Json& a, const Json& b) {
  if (a.is_number_integer() && b.is_number_integer()) return a == b;
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!json_same_unordered(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !json_same_unordered(it.value(), *other)) return false;
    }
    return true;
  }
  return json_same(a, b);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto value = json::parse(in, 128);
  if (!value) return 0;
  json_fuzz_check(json::parse(in).has_value());

  std::string text = json::write(*value);
  json_fuzz_check(json_serialized_len(*value) == text.size());
  auto again = json::parse(text);
  json_fuzz_check(again.has_value() && json_same(*value, *again));
  json_fuzz_check(json::write(*again) == text);

  std::string sorted = json::write_sorted(*value);
  json_fuzz_check(json_serialized_len(*value) == sorted.size());
  auto sorted_again = json::parse(sorted);
  json_fuzz_check(sorted_again.has_value() && json_same_unordered(*value, *sorted_again));
  json_fuzz_check(json::write_sorted(*sorted_again) == sorted);

  auto pretty_again = json::parse(json::write_pretty(*value));
  json_fuzz_check(pretty_again.has_value() && json_same(*value, *pretty_again));
  return 0;
}
