// Fuzzes the MCP bridge's reading of a line of its standard input: every answer it gives at once
// is one JSON-RPC response line, a line that is not JSON gets the parse error, and only the two
// tool methods go on to the engine.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "base/json/json.hpp"
#include "engine/src/ipc/bridge_message.hpp"
#include "fuzz/fuzz_check.hpp"

using namespace pellakin;
using pellakin::fuzzing::fuzz_check;

PELLAKIN_FUZZ_TARGET(bridge_request) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto message = ipc::read_bridge_message(line);
  auto parsed = json::parse(line);
  bool blank = line.find_first_not_of(" \t\r\n") == std::string_view::npos;
  if (auto* reply = std::get_if<ipc::BridgeReply>(&message)) {
    auto answer = json::parse(reply->line);
    fuzz_check(answer.has_value() && answer->is_object());
    fuzz_check(answer->value("jsonrpc", "") == "2.0" && answer->contains("id"));
    fuzz_check(answer->contains("result") != answer->contains("error"));
    if (!parsed) fuzz_check((*answer)["error"]["code"] == -32700);
  } else {
    fuzz_check(parsed.has_value() || blank);
  }
  if (auto* work = std::get_if<ipc::BridgeWork>(&message)) {
    fuzz_check(work->method == "tools/list" || work->method == "tools/call");
    fuzz_check(work->id.is_string() || work->id.is_number());
    (void)ipc::bridge_result_line(work->id, work->params);
  }
  return 0;
}
