#pragma once
// A long page handed to an agent in windows of a given size, with a note saying where to read on.
#include <string>
#include <string_view>

namespace pellakin::ipc {

// Characters (not bytes) `offset` to `offset + max_chars` of `text`, followed by the note on how
// to read on when more remains; a note alone when the offset lies past the end.
std::string page_window(std::string_view text, std::size_t offset, std::size_t max_chars);

}  // namespace pellakin::ipc
