#include "engine/src/remote/request_bodies.hpp"

#include <nlohmann/json.hpp>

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
  std::size_t at = 0;
  auto skip_space = [&] {
    while (at < bytes.size() && json_space(bytes[at])) ++at;
  };
  auto take = [&](std::string_view what) {
    skip_space();
    if (bytes.substr(at, what.size()) != what) return false;
    at += what.size();
    return true;
  };
  if (!take("{") || !take("\"cmd\"") || !take(":") || !take("\"")) return std::nullopt;
  std::size_t name_start = at;
  while (at < bytes.size() && bytes[at] >= 0x20 && bytes[at] < 0x7f && bytes[at] != '"' && bytes[at] != '\\') ++at;
  if (at == bytes.size() || bytes[at] != '"') return std::nullopt;
  std::string name(bytes.substr(name_start, at - name_start));
  ++at;
  if (!take("}")) return std::nullopt;
  skip_space();
  if (at != bytes.size()) return std::nullopt;
  return name;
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

}  // namespace pellakin::remote
