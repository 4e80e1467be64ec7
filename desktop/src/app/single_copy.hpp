#pragma once
// One copy of the program per data folder, whatever session or login started it: the session
// bus only hands a start over within one session, so the folders themselves are locked.
#include <optional>
#include <string>

namespace pellakin::desktop {

// Takes the locks of the data folder and of the recordings' projects folder that exist and are
// not held yet, each held until the process ends; called before the log opens and again once the
// start has made its folders. The sentence to say when another copy holds one of them; nothing
// otherwise (also when a folder cannot be locked at all: the start meets that folder's own error).
std::optional<std::string> claim_program_folders();

}  // namespace pellakin::desktop
