#include "desktop/src/commands/command_inputs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "base/json/json.hpp"

namespace pellakin::desktop {
namespace {

// Whether a getter of `read`'s kind may read an argument declared `declared`. A form the body
// reads itself (owned) is read by any getter, which then checks the value's type.
bool reads_as(ArgType read, ArgType declared) {
  if (declared == ArgType::owned) return true;
  if (read == ArgType::text || read == ArgType::optional_text)
    return declared == ArgType::text || declared == ArgType::optional_text;
  return read == declared;
}

}  // namespace

std::string_view arg_type_word(ArgType type) {
  switch (type) {
    case ArgType::text: return "text";
    case ArgType::optional_text: return "optional_text";
    case ArgType::boolean: return "boolean";
    case ArgType::whole: return "whole";
    case ArgType::texts: return "texts";
    case ArgType::object: return "object";
    case ArgType::progress: return "progress";
    case ArgType::owned: return "owned";
  }
  return "?";
}

std::optional<std::string> arg_type_error(const Json& v, ArgType type) {
  switch (type) {
    case ArgType::text:
      return v.is_string() ? std::nullopt : std::optional(json::invalid_type(v, "a string"));
    case ArgType::optional_text:
      return v.is_string() || v.is_null() ? std::nullopt : std::optional(json::invalid_type(v, "a string or null"));
    case ArgType::boolean:
      return v.is_boolean() ? std::nullopt : std::optional(json::invalid_type(v, "a boolean"));
    case ArgType::whole: {
      auto n = json::as_int64(v);
      if (!n) return json::invalid_type(v, "u32");
      if (*n < 0 || *n > int64_t{UINT32_MAX}) return json::invalid_value(v, "u32");
      return std::nullopt;
    }
    case ArgType::texts:
      if (!v.is_array()) return json::invalid_type(v, "a sequence of strings");
      for (const auto& item : v)
        if (!item.is_string()) return json::invalid_type(item, "a string");
      return std::nullopt;
    case ArgType::object:
      return v.is_object() ? std::nullopt : std::optional(json::invalid_type(v, "a map"));
    case ArgType::progress:
      return is_channel_handle(v) ? std::nullopt : std::optional(json::invalid_type(v, "a string"));
    case ArgType::owned:
      return std::nullopt;
  }
  return std::nullopt;
}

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
  const auto& v = member(key, ArgType::progress);
  uint64_t id = 0;
  if (is_channel_handle(v)) id = std::stoull(v.get<std::string>().substr(kChannelPrefix.size()));
  return ProgressChannel(*shell_, window_, id);
}

std::string CommandInputs::text(const char* key) const {
  const auto& v = member(key, ArgType::text);
  return v.is_string() ? v.get<std::string>() : std::string();
}

std::optional<std::string> CommandInputs::optional_text(const char* key) const {
  const auto& v = member(key, ArgType::optional_text);
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

bool CommandInputs::flag(const char* key) const {
  const auto& v = member(key, ArgType::boolean);
  return v.is_boolean() && v.get<bool>();
}

uint32_t CommandInputs::whole(const char* key) const {
  auto n = json::as_int64(member(key, ArgType::whole));
  return n && *n >= 0 && *n <= int64_t{UINT32_MAX} ? static_cast<uint32_t>(*n) : 0;
}

std::vector<std::string> CommandInputs::texts(const char* key) const {
  std::vector<std::string> out;
  const auto& v = member(key, ArgType::texts);
  if (v.is_array())
    for (const auto& item : v)
      if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

const Json& CommandInputs::value(const char* key) const { return member(key, std::nullopt); }

const Json& CommandInputs::member(const char* key, std::optional<ArgType> read) const {
  std::string_view name(key);
  auto spec = std::find_if(declared_.begin(), declared_.end(), [&](const ArgSpec& a) { return a.key == name; });
  if (spec == declared_.end())
    throw std::logic_error(fmt::format("command {} reads argument {}: not declared", command_, name));
  if (read && !reads_as(*read, spec->type))
    throw std::logic_error(fmt::format("command {} reads argument {} as {}: declared {}", command_, name,
                                       arg_type_word(*read), arg_type_word(spec->type)));
  static const Json null_value;
  if (!args_.is_object()) return null_value;
  auto it = args_.find(key);
  const Json& v = it == args_.end() ? null_value : *it;
  // The hub has checked every declared type but a form the body reads itself.
  if (read && spec->type == ArgType::owned && !v.is_null())
    if (auto bad = arg_type_error(v, *read))
      throw std::invalid_argument(fmt::format("invalid args `{}` for command `{}`: {}", name, command_, *bad));
  return v;
}

}  // namespace pellakin::desktop
