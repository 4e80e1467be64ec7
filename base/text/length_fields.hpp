#pragma once
// Fields of any bytes one after another, each as "<length>:<bytes>": a record the engine keeps
// for itself (a BLOB), whose fields may hold every byte a file name or a file does.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellakin::text {

void append_length_field(std::string& out, std::string_view field);

// The next field of `bytes`, taken off its front; nothing where no whole field stands there.
std::optional<std::string> take_length_field(std::string_view& bytes);

// A list as such fields, and back (nothing where the bytes are no whole fields).
std::string length_fields(const std::vector<std::string>& fields);
std::optional<std::vector<std::string>> length_fields_of(std::string_view bytes);

}  // namespace pellakin::text
