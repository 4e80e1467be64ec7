#pragma once
// The members of one ipc.sock request object, read for its op. A member that is missing or of
// the wrong type is named as a command's arguments name it: "invalid args `{key}` for command
// `{op}`: {reason}".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/json/json.hpp"

namespace pellakin::dispatch {

class RequestMembers {
 public:
  // Both are borrowed for the reader's life.
  RequestMembers(const Json& object, std::string_view op) : object_(object), op_(op) {}

  Result<std::string> text(std::string_view key) const;
  // Missing or null: nothing.
  Result<std::optional<std::string>> opt_text(std::string_view key) const;
  // A whole number in the signed 64-bit range (not 7.0, not "7").
  Result<int64_t> i64(std::string_view key) const;
  // Missing or null: nothing.
  Result<std::optional<int64_t>> opt_i64(std::string_view key) const;
  // The member's value; null when the request does not carry it.
  const Json* find(std::string_view key) const;
  // The failure of `key` for a reason the caller found, and for its absence.
  std::string wrong(std::string_view key, std::string_view reason) const;
  std::string missing(std::string_view key) const;

 private:
  const Json& object_;
  std::string_view op_;
};

}  // namespace pellakin::dispatch
