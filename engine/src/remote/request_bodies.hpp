#pragma once
// The JSON bodies the built-in web server takes: a command call and a pairing request. The
// server answers every failed read with 400 and `body_refusal` of the read's error; the read's
// own texts are for tests and logs.
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/json/json.hpp"

namespace pellakin::remote {

struct RpcBody {
  std::string cmd;
  Json args;  // passed on unchanged; null when missing
};

struct PairBody {
  std::string code;
  std::string device_name;  // "deviceName"; empty when missing
};

// One JSON text: an object (unknown keys skipped) or the positional array form; at most 127
// nested levels. Every byte of a string is kept as the client sent it.
Result<RpcBody> read_rpc_body(std::string_view bytes);
Result<PairBody> read_pair_body(std::string_view bytes);

// "The request is not valid JSON", followed by what is wrong when the body is well formed but
// beyond the reader's limits (": nested deeper than 127 levels", ": number out of range").
std::string body_refusal(std::string_view read_error);

}  // namespace pellakin::remote
