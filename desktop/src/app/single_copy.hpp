#pragma once
// One copy of the program per data folder, whatever session or login started it: the session
// bus only hands a start over within one session, so the folders themselves are locked.
#include <chrono>
#include <optional>
#include <string>

namespace pellakin::desktop {

// Takes the locks of the data folder and of the recordings' projects folder that exist and are
// not held yet, each held until the process ends; called before the log opens and again once the
// start has made its folders. The sentence to say when another copy holds one of them; nothing
// otherwise (also when a folder cannot be locked at all: the start meets that folder's own error).
std::optional<std::string> claim_program_folders();

// The longest a quitting copy holds its folders: the tracker's answer, the engine's stop deadline
// and the kill after it, with room to spare.
inline constexpr std::chrono::seconds kEndingCopyWait{20};

// Claims the folders again and again until they are this copy's (true) or `limit` has passed.
bool await_program_folders(std::chrono::milliseconds limit);

}  // namespace pellakin::desktop
