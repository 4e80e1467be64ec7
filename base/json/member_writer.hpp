#pragma once
// A record written member by member straight into its text, in the order the members are added
// and by the rules of json::write, without building its JSON value first: for records that hot
// replies write many times over.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.hpp"

namespace pellakin::json {

class MemberWriter {
 public:
  // Appends the opening brace; close() appends the closing one.
  explicit MemberWriter(std::string& out);
  MemberWriter& text(std::string_view key, std::string_view value);
  MemberWriter& opt_text(std::string_view key, const std::optional<std::string>& value);  // null when absent
  MemberWriter& integer(std::string_view key, int64_t value);
  MemberWriter& opt_integer(std::string_view key, const std::optional<int64_t>& value);
  MemberWriter& flag(std::string_view key, bool value);
  MemberWriter& number(std::string_view key, double value);  // null when not finite
  MemberWriter& value(std::string_view key, const Json& value);
  MemberWriter& text_array(std::string_view key, const std::vector<std::string>& values);
  // A value whose text was written by these same rules (a nested MemberWriter's).
  MemberWriter& raw(std::string_view key, std::string_view written);
  void close();

 private:
  void key(std::string_view name);
  std::string& out_;
  bool first_ = true;
};

}  // namespace pellakin::json
