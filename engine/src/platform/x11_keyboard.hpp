#pragma once
// Typing and key presses on an X11 (or XWayland) session through XTest, over the connection the
// desktop layer shares (`open_x11_connection`).
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/src/platform/mac_system.hpp"

namespace pellakin::platform {

class X11Connection;

// One item of typed text: a chunk of at most 16 UTF-16 units, or the Return or Tab key.
struct TypingItem {
  enum class Kind { chunk, return_key, tab_key } kind = Kind::chunk;
  std::u32string text;  // the chunk's characters
  std::size_t units = 0;
  bool operator==(const TypingItem&) const = default;
};
std::vector<TypingItem> typing_items(std::string_view text);

class X11Keyboard final : public KeyboardPoster {
 public:
  explicit X11Keyboard(std::shared_ptr<X11Connection> connection);
  Status type_text(std::string_view text, const std::function<bool()>& stop) override;
  Status press_key(uint16_t key_code, uint64_t flags) override;

 private:
  std::shared_ptr<X11Connection> x_;
};

}  // namespace pellakin::platform
