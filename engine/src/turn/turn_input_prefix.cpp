#include "engine/src/turn/turn_input_prefix.hpp"

#include <nlohmann/json.hpp>

#include "base/json/json.hpp"
#include "engine/src/pipeline/steer.hpp"

namespace pellakin::turn {

std::string prefix_stream_message(std::string_view message_json, std::string_view text, std::string_view request) {
  auto parsed = json::parse(message_json);
  if (parsed) {
    Json& value = *parsed;
    Json* content = nullptr;
    if (value.is_object() && value.contains("message") && value["message"].is_object() &&
        value["message"].contains("content") && value["message"]["content"].is_array()) {
      content = &value["message"]["content"];
    }
    if (content) {
      for (auto& block : *content) {
        if (block.is_object() && block.contains("type") && block["type"] == "text" && block.contains("text") &&
            block["text"].is_string()) {
          block["text"] = std::string(text) + block["text"].get<std::string>();
          return json::write(value);
        }
      }
    }
  }
  std::string fresh = pipeline::steer_message_json(std::string(text) + std::string(request), {});
  while (!fresh.empty() && fresh.back() == '\n') fresh.pop_back();
  return fresh;
}

TurnInput prefix_turn_input(TurnInput input, std::string_view text) {
  if (input.user_line) input.user_line = prefix_stream_message(*input.user_line, text, input.prompt);
  input.prompt = std::string(text) + input.prompt;
  return input;
}

}  // namespace pellakin::turn
