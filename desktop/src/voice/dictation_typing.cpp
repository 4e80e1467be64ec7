#include "desktop/src/voice/dictation_typing.hpp"

#include <string_view>
#include <thread>

#include "base/text/utf8.hpp"
#include "desktop/src/platform/paste_helpers.hpp"

namespace pellakin::desktop::voice {
namespace {

constexpr const char* kNeedsAccessibility = "Dictation needs Accessibility. Use Grant Accessibility in the tray.";
constexpr size_t kChunkUnits = 16;

// The stand-in of a trusted process on Linux: the same check the status and the tray use (an X
// display with XTest), so a display without XTest is refused before the clipboard is touched.
std::unique_ptr<KeyEventSource> trusted_key_source() {
  if (!keyboard_input_trusted()) return nullptr;
  return KeyEventSource::open();
}

}  // namespace

std::vector<std::u16string> utf16_chunks(std::string_view text, size_t max_units) {
  std::vector<std::u16string> chunks;
  std::u16string chunk;
  for (size_t at = 0; at < text.size();) {
    char32_t cp = text::next_code_point(text, at);
    std::u16string units;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      units = {static_cast<char16_t>(0xD800 + (cp >> 10)), static_cast<char16_t>(0xDC00 + (cp & 0x3FF))};
    } else {
      units = {static_cast<char16_t>(cp)};
    }
    if (chunk.size() + units.size() > max_units) chunks.push_back(std::exchange(chunk, {}));
    chunk += units;
  }
  if (!chunk.empty()) chunks.push_back(std::move(chunk));
  return chunks;
}

// Runs on the blocking pool, perhaps past a quit: the shell only through its main-thread link.
Status dictation_paste_task(MainThreadLink& main, Shell* shell, const std::string& text, bool paste) {
  auto source = trusted_key_source();
  if (!source) return std::unexpected(std::string(kNeedsAccessibility));
  const auto normalized = collapse_white_space(text);
  if (normalized.empty()) return {};
  if (paste) {
    const auto saved = clipboard_read_text(main, shell);
    clipboard_write_text(main, shell, normalized);
    auto result = post_key_event(source.get(), vkey::kV, true, std::nullopt, keyflag::kCommand);
    if (result) result = post_key_event(source.get(), vkey::kV, false, std::nullopt, keyflag::kCommand);
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    // The user's clipboard back, whatever the keys did; what was not text is not kept.
    if (saved) clipboard_write_text(main, shell, *saved);
    else clipboard_clear(main, shell);
    return result;
  }
  for (const auto& chunk : utf16_chunks(normalized, kChunkUnits)) {
    if (auto down = post_key_event(source.get(), vkey::kA, true, chunk, 0); !down) return down;
    if (auto up = post_key_event(source.get(), vkey::kA, false, chunk, 0); !up) return up;
    std::this_thread::sleep_for(std::chrono::milliseconds(4));
  }
  return {};
}

}  // namespace pellakin::desktop::voice
