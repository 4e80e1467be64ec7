#pragma once
// Which configured project-scan roots the tracker may look in.
#include <string>
#include <string_view>

namespace pellakin::desktop::tracker {

// A root inside the home folder, and inside its Documents only with the user's consent; both
// sides compared as normalised text (links are the caller's to resolve).
bool scan_root_allowed(std::string_view root, std::string_view home, bool documents_consent);

}  // namespace pellakin::desktop::tracker
