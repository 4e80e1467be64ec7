#include "desktop/src/tracker/scan/scan_roots.hpp"

#include "base/fs/lexical_path.hpp"

namespace pellakin::desktop::tracker {

bool scan_root_allowed(std::string_view root_text, std::string_view home_text, bool documents_consent) {
  const std::string root = fs::normalize_path(root_text);
  const std::string home = fs::normalize_path(home_text);
  // A home of "/" must still guard "/Documents", not "//Documents".
  const std::string documents = home == "/" ? "/Documents" : home + "/Documents";
  if (fs::path_under_root(root, documents)) return documents_consent;
  return fs::path_under_root(root, home);
}

}  // namespace pellakin::desktop::tracker
