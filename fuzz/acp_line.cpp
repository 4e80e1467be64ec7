// Fuzzes what the agent-protocol client reads from one line of an agent program: whatever the
// reader hands on is an object that can be copied, written and read back (a line nested too deep
// for the recursive copy is refused, not handed on).
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/json/json.hpp"
#include "engine/src/acp/acp_line.hpp"
#include "fuzz/fuzz_check.hpp"

using namespace pellakin;
using pellakin::fuzzing::fuzz_check;

PELLAKIN_FUZZ_TARGET(acp_line) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  auto line = acp::read_acp_line(raw);
  if (!line.message) return 0;
  fuzz_check(!line.too_deep && line.message->is_object());
  // The message loop copies the parameters of what the agent sends.
  Json params = line.message->value("params", Json::object());
  Json copy = *line.message;
  fuzz_check(copy == *line.message);
  auto again = json::parse(json::write_sorted(copy));
  fuzz_check(again.has_value() && again->is_object());
  (void)params;
  return 0;
}
