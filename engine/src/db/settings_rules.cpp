#include "engine/src/db/settings_rules.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "base/text/char_class.hpp"
#include "base/text/utf8.hpp"

namespace pellakin::db {
namespace {

Result<int64_t> in_range(int64_t value, int64_t low, int64_t high, std::string_view message) {
  if (value < low || value > high) return fail(std::string(message));
  return value;
}

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

Result<std::string> one_of(std::string_view text, std::initializer_list<std::string_view> choices,
                           std::string_view message) {
  std::string value = text::to_lower(text::trim(text));
  if (std::find(choices.begin(), choices.end(), value) == choices.end()) return fail(std::string(message));
  return value;
}

const std::string_view INVALID_URL = "Invalid voice endpoint URL";

constexpr std::array<VoiceModelFile, 4> PARAKEET_V3_FILES = {{
    {"encoder.int8.onnx", 652184281},
    {"decoder.int8.onnx", 11845275},
    {"joiner.int8.onnx", 6355277},
    {"tokens.txt", 93939},
}};
constexpr std::array<VoiceModelFile, 4> PARAKEET_V2_FILES = {{
    {"encoder.int8.onnx", 652184296},
    {"decoder.int8.onnx", 7257753},
    {"joiner.int8.onnx", 1739080},
    {"tokens.txt", 9384},
}};

// The downloader checks every file against its exact size above.
const std::array<VoiceModel, 5> VOICE_MODELS = {{
    {"tiny", "whisper-cli", 75, std::nullopt, {}},
    {"base", "whisper-cli", 142, std::nullopt, {}},
    {"small", "whisper-cli", 466, std::nullopt, {}},
    {"parakeet-v3-int8", "parakeet", 640,
     "csukuangfj/sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8/resolve/2bda32ec70b097a55adaa07d9a7173915b43cc78/", PARAKEET_V3_FILES},
    {"parakeet-v2-int8", "parakeet", 631,
     "csukuangfj/sherpa-onnx-nemo-parakeet-tdt-0.6b-v2-int8/resolve/1ab9323565ddb038682214b292f588070a538ce2/", PARAKEET_V2_FILES},
}};

}  // namespace

Result<int64_t> check_auto_continue_max(int64_t v) { return in_range(v, 1, 10, "autoContinueMax must be 1 to 10"); }
Result<int64_t> check_goal_wall_minutes(int64_t v) {
  return in_range(v, 5, 2880, "Goal time must be 5 to 2880 minutes");
}
Result<int64_t> check_goal_max_turns(int64_t v) { return in_range(v, 1, 500, "Goal turns must be 1 to 500"); }
Result<double> check_goal_spend_limit(double v) {
  if (!std::isfinite(v) || v < 0.5 || v > 500) return fail("Goal spend limit must be 0.5 to 500");
  return v;
}
Result<int64_t> check_follow_window(int64_t v) {
  return in_range(v, 3, 60, "Follow-up window must be 3 to 60 seconds");
}
Result<int64_t> check_idle_unload(int64_t v) {
  if (v == 0) return v;
  return in_range(v, 60, 86400, "Idle time must be 0 or 60 to 86400 seconds");
}
Result<int64_t> check_speech_rate(int64_t v) {
  constexpr int64_t low = 120, high = 300;
  if (v < low || v > high) return failf("Speech rate must be {} to {}", low, high);
  return v;
}

Result<std::string> normalize_ack_mode(std::string_view text) {
  return one_of(text, {"voice", "chime", "off"}, "Unknown ack mode");
}
Result<std::string> normalize_voice_effort(std::string_view text) {
  return one_of(text, {"low", "medium", "high"}, "Voice effort must be low, medium or high");
}

std::optional<ListenMode> parse_listen_mode(std::string_view text) {
  if (text == "hotkey") return ListenMode::hotkey;
  if (text == "wake") return ListenMode::wake;
  if (text == "both") return ListenMode::both;
  return std::nullopt;
}

Result<std::string> normalize_hotkey(std::string_view text) {
  std::string_view rest = text::trim(text);
  if (rest.empty()) return std::string();
  bool ctrl = false, alt = false, shift = false, command = false;
  std::optional<std::string> key;
  while (true) {
    auto plus = rest.find('+');
    std::string piece = text::ascii_lower(text::trim(rest.substr(0, plus)));
    if (piece.empty()) return fail("Unknown hotkey");
    if (piece == "alt" || piece == "option") {
      alt = true;
    } else if (piece == "ctrl" || piece == "control") {
      ctrl = true;
    } else if (piece == "shift") {
      shift = true;
    } else if (piece == "cmd" || piece == "command" || piece == "meta" || piece == "super" || piece == "cmdorctrl" ||
               piece == "cmdorcontrol" || piece == "commandorctrl" || piece == "commandorcontrol") {
      command = true;
    } else {
      if (key || !std::all_of(piece.begin(), piece.end(), is_ascii_alnum)) return fail("Unknown hotkey");
      piece[0] = static_cast<char>(text::ascii_upper(piece.substr(0, 1))[0]);
      key = std::move(piece);
    }
    if (plus == std::string_view::npos) break;
    rest.remove_prefix(plus + 1);
  }
  if (!key) return fail("Unknown hotkey");
  bool f_key = key->size() > 1 && (*key)[0] == 'F' && std::all_of(key->begin() + 1, key->end(), is_ascii_digit);
  if (!f_key && !(ctrl || alt || shift || command)) {
    return fail("A hotkey needs a modifier (Alt, Ctrl, Shift, Command) or an F key");
  }
  std::string out;
  for (auto [on, name] : {std::pair{ctrl, "Ctrl+"}, {alt, "Alt+"}, {shift, "Shift+"}, {command, "Command+"}}) {
    if (on) out += name;
  }
  return out + *key;
}

Result<std::vector<std::string>> normalize_wake_names(std::span<const std::string> names) {
  std::vector<std::string> accepted;
  for (const std::string& raw : names) {
    // Collapse every run of white space to one space, dropping it at both ends.
    std::string collapsed;
    bool pending_space = false;
    for (std::size_t pos = 0; pos < raw.size();) {
      std::size_t start = pos;
      char32_t cp = text::next_code_point(raw, pos);
      if (text::is_unicode_space(cp)) {
        pending_space = !collapsed.empty();
        continue;
      }
      if (pending_space) collapsed.push_back(' ');
      pending_space = false;
      collapsed.append(raw, start, pos - start);
    }
    std::string name = text::to_lower(collapsed);
    std::size_t count = 0;
    bool ok = true;
    for (std::size_t pos = 0; pos < name.size();) {
      char32_t cp = text::next_code_point(name, pos);
      ++count;
      ok = ok && (cp == ' ' || cp == '\'' || cp == '-' || text::is_letter_or_digit(cp));
    }
    if (!ok || count < 3 || count > 20) return fail("Wake names must be 3 to 20 letters");
    if (std::find(accepted.begin(), accepted.end(), name) == accepted.end()) accepted.push_back(std::move(name));
  }
  if (accepted.size() > 3) return fail("At most 3 wake names");
  return accepted;
}

Result<std::optional<std::string>> check_voice_endpoint(std::string_view input) {
  std::string_view s = text::trim(input);
  if (s.empty()) return std::optional<std::string>();
  if (has_ascii_control(s) || s.find_first_of(" \\\"?#") != std::string_view::npos) {
    return fail(std::string(INVALID_URL));
  }
  auto sep = s.find("://");
  if (sep == std::string_view::npos) return fail(std::string(INVALID_URL));
  std::string scheme = text::ascii_lower(s.substr(0, sep));
  std::string_view rest = s.substr(sep + 3);
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  std::string_view host, port;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos || close == 1) return fail(std::string(INVALID_URL));
    std::string_view inside = authority.substr(1, close - 1);
    if (!std::all_of(inside.begin(), inside.end(), [](char c) { return is_hex_digit(c) || c == ':' || c == '.'; })) {
      return fail(std::string(INVALID_URL));
    }
    host = authority.substr(0, close + 1);
    port = authority.substr(close + 1);
  } else {
    auto colon = authority.find(':');
    host = authority.substr(0, colon);
    port = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
    if (host.empty() || !std::all_of(host.begin(), host.end(), [](char c) {
          return is_ascii_alnum(c) || c == '-' || c == '.';
        })) {
      return fail(std::string(INVALID_URL));
    }
  }
  if (!port.empty()) {
    std::string_view number = port.substr(1);
    bool ok = port[0] == ':' && !number.empty() && number.size() <= 5;
    if (ok && number[0] == '+') number.remove_prefix(1);
    ok = ok && !number.empty() && std::all_of(number.begin(), number.end(), is_ascii_digit);
    if (!ok || std::stol(std::string(number)) > 65535) return fail(std::string(INVALID_URL));
  }
  std::string lower_host = text::ascii_lower(host);
  if (scheme == "http") {
    if (lower_host != "localhost" && lower_host != "127.0.0.1" && lower_host != "[::1]") {
      return fail("Voice endpoint must use https (http only on localhost)");
    }
  } else if (scheme != "https") {
    return fail(std::string(INVALID_URL));
  }
  while (path.ends_with('/')) path.remove_suffix(1);
  return std::optional<std::string>(scheme + "://" + lower_host + std::string(port) + std::string(path));
}

Result<std::string> normalize_endpoint_model(std::string_view text) {
  std::string_view s = text::trim(text);
  if (s.empty()) return std::string("whisper-1");
  if (text::char_count(s) > 64 || has_ascii_control(s)) return fail("Invalid voice endpoint model");
  return std::string(s);
}

bool is_voice_language(std::string_view s) {
  if (s == "auto") return true;
  if (s.size() < 2 || s.size() > 5) return false;
  auto letter = [](char c) { return c >= 'a' && c <= 'z'; };
  if (!letter(s.front()) || !letter(s.back())) return false;
  return std::all_of(s.begin(), s.end(), [&](char c) { return letter(c) || c == '-'; });
}

bool has_ascii_control(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b < 32 || b == 127;
  });
}

std::span<const VoiceModel> voice_models() { return VOICE_MODELS; }

Result<const VoiceModel*> find_voice_model(std::string_view name) {
  for (const VoiceModel& m : VOICE_MODELS) {
    if (m.name == name) return &m;
  }
  return fail("Unknown model");
}

bool is_voice_model(std::string_view name) { return find_voice_model(name).has_value(); }

}  // namespace pellakin::db
