#pragma once
// One copy of the program per data folder, whatever session or login started it: the session
// bus only hands a start over within one session, so the folders themselves are locked.
#include <optional>
#include <string>

namespace pellakin::desktop {

// Takes the locks of the data folder and of the recordings' projects folder, held until the
// process ends. The sentence to say when another copy holds one of them; nothing otherwise (also
// when a folder cannot be locked at all: the start goes on and meets that folder's own error).
std::optional<std::string> claim_program_folders();

}  // namespace pellakin::desktop
