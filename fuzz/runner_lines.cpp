// Fuzzes the runner's reading of the desktop app's lines: each line read as JSON, its control
// word, and a set line's fields in the order they are applied. Each field is named once, the
// message kind agrees with what was read, the kept domains are lower case and each once, and the
// set_result line written back for every field reads as the field's own answer.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/src/runner/protocol_lines.hpp"
#include "fuzz/fuzz_check.hpp"

using pellakin::fuzzing::fuzz_check;

namespace {
void runner_fuzz_line(std::string_view text) {
  using namespace pellakin;
  using namespace pellakin::runner;
  auto line = json::parse(text);
  if (!line) return;
  auto type = control_type(*line);
  if (type != ControlType::set) return;
  SetMessage set = read_set_message(*line);
  fuzz_check((set.kind == SetMessage::Kind::fields) == !set.fields.empty());
  fuzz_check((set.kind == SetMessage::Kind::keep_awake_only) == (set.fields.empty() && set.keep_awake.has_value()));
  fuzz_check(set.computer_use_present == line->contains("computer_use"));
  std::set<std::string> names;
  for (const SetField& field : set.fields) {
    fuzz_check(names.insert(field.name).second && line->contains(field.name));
    if (field.name == "allowed_domains" && !field.error) {
      fuzz_check(field.value.is_array());
      std::set<std::string> hosts;
      for (const Json& host : field.value) {
        fuzz_check(host.is_string());
        const auto& word = host.get_ref<const std::string&>();
        for (char c : word) fuzz_check(c < 'A' || c > 'Z');
        fuzz_check(hosts.insert(word).second);
      }
    }
    auto answer = json::parse(set_result_line(field.name, field.error));
    fuzz_check(answer.has_value() && answer->is_object());
    fuzz_check((*answer)["field"] == field.name && (*answer)["ok"] == !field.error);
    fuzz_check((*answer)["message"].is_null() != field.error.has_value());
  }
}
}  // namespace

PELLAKIN_FUZZ_TARGET(runner_lines) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (std::size_t start = 0; start <= in.size();) {
    std::size_t end = in.find('\n', start);
    if (end == std::string_view::npos) end = in.size();
    runner_fuzz_line(in.substr(start, end - start));
    start = end + 1;
  }
  return 0;
}
