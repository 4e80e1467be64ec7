#include "engine/src/sandbox/git_program_keys.hpp"

#include <regex>
#include <string>

#include "base/text/utf8.hpp"

namespace pellakin::sandbox {

bool program_naming_key(std::string_view key) {
  static const std::regex named(
      "core\\.(fsmonitor|hookspath|sshcommand|pager|editor|askpass|gitproxy|alternaterefscommand)"
      "|sequence\\.editor|diff\\.external|diff\\..*\\.(textconv|command)|merge\\..*\\.driver"
      "|(filter|gpg|credential|pager|alias|include|includeif|difftool|mergetool|man|browser|sendemail"
      "|protocol|lfs)\\..*"
      "|web\\.browser|ssh\\.variant|uploadpack\\.packobjectshook|extensions\\.partialclone"
      "|remote\\..*\\.(uploadpack|receivepack|vcs|promisor|partialclonefilter|proxy)");
  return std::regex_match(text::ascii_lower(key), named);
}

bool hiding_key(std::string_view key) {
  const std::string lower = text::ascii_lower(key);
  return lower == "core.excludesfile" || lower == "core.attributesfile";
}

bool remote_redirect_key(std::string_view key) {
  const std::string lower = text::ascii_lower(key);
  return lower.starts_with("url.") && (lower.ends_with(".insteadof") || lower.ends_with(".pushinsteadof"));
}

}  // namespace pellakin::sandbox
