#include "engine/src/remote/request_bodies.hpp"

#include <nlohmann/json.hpp>

#include "base/json/parse_limits.hpp"

namespace pellakin::remote {
namespace {

Result<std::string> string_field(const Json& value) {
  if (!value.is_string()) return fail(json::invalid_type(value, "a string"));
  return value.get<std::string>();
}

// The two-field record shared by both bodies: a required text first, an optional second.
struct TwoFields {
  const char* record;  // "RpcBody"
  const char* first;   // required key
  const char* second;  // optional key
};

// Reads the required first field into `first`; gives the optional second, null when missing.
Result<const Json*> read_two(const TwoFields& shape, const Json& body, std::string& first) {
  if (body.is_object()) {
    auto f = body.find(shape.first);
    const Json* second = nullptr;
    if (auto s = body.find(shape.second); s != body.end()) second = &*s;
    if (f == body.end()) return failf("missing field `{}`", shape.first);
    auto text = string_field(*f);
    if (!text) return std::unexpected(text.error());
    first = std::move(*text);
    return second;
  }
  if (body.is_array()) {
    if (body.empty()) return failf("invalid length 0, expected struct {} with 2 elements", shape.record);
    if (body.size() > 2) return fail("trailing characters");
    auto text = string_field(body[0]);
    if (!text) return std::unexpected(text.error());
    first = std::move(*text);
    return body.size() == 2 ? &body[1] : nullptr;
  }
  return fail(json::invalid_type(body, fmt::format("struct {}", shape.record)));
}

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A call of a command without arguments, `{"cmd":"name"}` with JSON's own spaces only and a name
// of printable ASCII without escapes: most calls, read without a parser. Anything else (other
// keys, escapes, other bytes) is left to the JSON reader, which gives such a body the same value.
std::optional<std::string> bare_command(std::string_view bytes) {
  const char* at = bytes.data();
  const char* end = at + bytes.size();
  // Read on every call: a byte at a time, without a view made per step.
  auto take = [&](char c) {
    while (at != end && json_space(*at)) ++at;
    if (at == end || *at != c) return false;
    ++at;
    return true;
  };
  constexpr std::string_view key = "\"cmd\"";
  if (!take('{')) return std::nullopt;
  while (at != end && json_space(*at)) ++at;
  if (static_cast<std::size_t>(end - at) < key.size() || std::string_view(at, key.size()) != key) return std::nullopt;
  at += key.size();
  if (!take(':') || !take('"')) return std::nullopt;
  const char* name_start = at;
  while (at != end && *at >= 0x20 && *at < 0x7f && *at != '"' && *at != '\\') ++at;
  if (at == end || *at != '"') return std::nullopt;
  const char* name_end = at++;
  if (!take('}')) return std::nullopt;
  while (at != end && json_space(*at)) ++at;
  if (at != end) return std::nullopt;
  return std::string(name_start, name_end);
}

}  // namespace

Result<RpcBody> read_rpc_body(std::string_view bytes) {
  if (auto cmd = bare_command(bytes)) return RpcBody{.cmd = std::move(*cmd), .args = Json(nullptr)};
  auto body = json::parse(bytes);
  if (!body) return std::unexpected(body.error());
  RpcBody out;
  auto fields = read_two({"RpcBody", "cmd", "args"}, *body, out.cmd);
  if (!fields) return std::unexpected(fields.error());
  out.args = *fields ? **fields : Json(nullptr);
  return out;
}

Result<PairBody> read_pair_body(std::string_view bytes) {
  auto body = json::parse(bytes);
  if (!body) return std::unexpected(body.error());
  PairBody out;
  auto fields = read_two({"PairBody", "code", "deviceName"}, *body, out.code);
  if (!fields) return std::unexpected(fields.error());
  if (*fields) {
    auto name = string_field(**fields);
    if (!name) return std::unexpected(name.error());
    out.device_name = std::move(*name);
  }
  return out;
}

std::string body_refusal(std::string_view read_error) {
  std::string text = "The request is not valid JSON";
  if (auto why = json::what_to_change(read_error)) text += ": " + *why;
  return text;
}

}  // namespace pellakin::remote
