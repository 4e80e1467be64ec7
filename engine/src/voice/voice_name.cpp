#include "engine/src/voice/voice_name.hpp"

#include <fmt/core.h>

#include <filesystem>

#include "base/fs/file_info.hpp"
#include "base/process/lookup.hpp"
#include "base/process/process.hpp"
#include "base/text/quoted_value.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/rt/child_env.hpp"
#include "base/rt/search_path.hpp"

namespace pellakin::voice {

const Regex& voice_line_pattern() {
  static const Regex pattern = Regex::fixed(R"(^(.+?)\s+([a-z]{2,3}[_-][A-Za-z0-9]+)\s+#)", {.ucp = true});
  return pattern;
}

std::optional<std::string> voice_name_from_line(const Regex& pattern, std::string_view line) {
  auto m = pattern.find(line);
  if (!m) return std::nullopt;
  return std::string(text::trim(m->group(line, 1)));
}

std::vector<std::string> list_system_voices(std::string_view voice_list, const Regex& pattern) {
  std::vector<std::string> names;
  while (!voice_list.empty()) {
    auto nl = voice_list.find('\n');
    std::string_view line = voice_list.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto name = voice_name_from_line(pattern, line)) names.push_back(std::move(*name));
    if (nl == std::string_view::npos) break;
    voice_list.remove_prefix(nl + 1);
  }
  return names;
}

std::vector<std::string> list_espeak_voices(std::string_view voice_list) {
  std::vector<std::string> names;
  bool header = true;
  while (!voice_list.empty()) {
    auto nl = voice_list.find('\n');
    std::string_view line = voice_list.substr(0, nl);
    voice_list.remove_prefix(nl == std::string_view::npos ? voice_list.size() : nl + 1);
    if (std::exchange(header, false)) continue;
    // Columns: priority, language, age/gender, name, file, other languages.
    auto rest = text::trim(line);
    auto gap = rest.find_first_of(" \t");
    if (gap == std::string_view::npos) continue;
    rest = text::trim(rest.substr(gap));
    auto language = rest.substr(0, rest.find_first_of(" \t"));
    if (!language.empty()) names.emplace_back(language);
  }
  return names;
}

std::optional<std::string> find_speech_program(const std::string& configured) {
  if (configured.empty()) return std::nullopt;
  if (pellakin::fs::tool_file_executable(configured)) return configured;
  // Not where the Mac keeps it (Linux has no /usr/bin/say): look the name up like any program.
  std::string name = std::filesystem::path(configured).filename().string();
  if (name.empty()) return std::nullopt;
  return process::find_executable(name, rt::discover_login_path());
}

namespace {

bool has_control_character(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    char32_t cp = text::next_code_point(s, pos);
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
  }
  return false;
}

}  // namespace

Result<VoiceNameCheck> check_voice_name(const std::optional<std::string>& argument, core::Core& core,
                                        std::chrono::milliseconds limit) {
  if (!argument) return VoiceNameCheck{};
  std::string name(text::trim(*argument));
  if (name.empty()) return VoiceNameCheck{VoiceNameCheck::Kind::clear, {}};
  if (name.size() > 80 || has_control_character(name)) return fail("Unknown voice");

  auto program = find_speech_program(core.voice.speech_program);
  if (!program) return fail("Could not list the voices (say not found)");
  // The Mac's say lists its voices with "-v ?"; espeak-ng with --voices, whose Language column
  // is what its -v takes.
  const bool mac_say = std::filesystem::path(*program).filename() == "say";
  process::Command command(*program);
  if (mac_say)
    command.arg("-v").arg("?");
  else
    command.arg("--voices");
  command.std_in(process::Stdio::null).std_err(process::Stdio::null).die_with_parent();
  rt::strip_service_env(command);
  auto out = process::run(std::move(command), {.timeout = limit, .max_output = 4 * 1024 * 1024});
  if (!out) return fail("Could not list the voices (say not found)");
  if (out->timed_out || !out->status.success()) return fail("Could not list the voices");

  std::string listing = text::lossy_utf8(out->out);
  const auto voices = mac_say ? list_system_voices(listing, voice_line_pattern()) : list_espeak_voices(listing);
  for (const auto& voice : voices)
    if (voice == name) return VoiceNameCheck{VoiceNameCheck::Kind::name, name};
  return failf("Unknown voice: {}", text::quoted_value(name));
}

}  // namespace pellakin::voice
