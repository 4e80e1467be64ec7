#include "desktop/src/commands/command_inputs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace pellakin::desktop {

bool is_channel_handle(const Json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  return s.starts_with(kChannelPrefix) && s.size() > kChannelPrefix.size() && s.size() <= kChannelPrefix.size() + 15 &&
         s.find_first_not_of("0123456789", kChannelPrefix.size()) == std::string::npos;
}

void ProgressChannel::send(Json message) const {
  shell_->post_main([shell = shell_, window = window_, id = id_, message = std::move(message)] {
    shell->send_to_channel(window, id, message);
  });
}

ProgressChannel CommandInputs::progress(const char* key) const {
  const auto& v = value(key);
  uint64_t id = 0;
  if (is_channel_handle(v)) id = std::stoull(v.get<std::string>().substr(kChannelPrefix.size()));
  return ProgressChannel(*shell_, window_, id);
}

std::string CommandInputs::text(const char* key) const {
  const auto& v = value(key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

std::optional<std::string> CommandInputs::optional_text(const char* key) const {
  const auto& v = value(key);
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

bool CommandInputs::flag(const char* key) const {
  const auto& v = value(key);
  return v.is_boolean() && v.get<bool>();
}

uint32_t CommandInputs::whole(const char* key) const {
  auto n = json::as_int64(value(key));
  return n && *n >= 0 && *n <= int64_t{UINT32_MAX} ? static_cast<uint32_t>(*n) : 0;
}

std::vector<std::string> CommandInputs::texts(const char* key) const {
  std::vector<std::string> out;
  const auto& v = value(key);
  if (v.is_array())
    for (const auto& item : v)
      if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

const Json& CommandInputs::value(const char* key) const { return member(key); }

const Json& CommandInputs::member(const char* key) const {
  std::string_view name(key);
  if (std::none_of(declared_.begin(), declared_.end(), [&](const ArgSpec& a) { return a.key == name; }))
    throw std::logic_error(fmt::format("command {} reads argument {}: not declared", command_, name));
  static const Json null_value;
  if (!args_.is_object()) return null_value;
  auto it = args_.find(key);
  return it == args_.end() ? null_value : *it;
}

}  // namespace pellakin::desktop
