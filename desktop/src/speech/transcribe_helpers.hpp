#pragma once
// What the transcriber's modes share: reading flag values.
#include <optional>
#include <string>
#include <vector>

namespace pellakin::desktop::speech {

// The element after the first occurrence of `flag` that has an element after it.
std::optional<std::string> flag_value(const std::vector<std::string>& args, const std::string& flag);

// A close-on-exec copy of standard output for the result line; descriptor 1 then points at
// standard error, so whatever a library prints there cannot spoil the line.
int take_result_output();
// "RESULT " + the JSON + a line feed, written whole on `fd`.
void write_result_line(int fd, const std::string& json);

}  // namespace pellakin::desktop::speech
