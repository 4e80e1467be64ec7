#pragma once
// The embedded local pages and how the shell serves one: every response carries the
// content-security policy completed with a fresh script nonce and the digests of the scripts.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pellakin::desktop {

// What HTML pages hold in place of the nonce; the build writes it into their script and style tags.
inline constexpr std::string_view kNoncePlaceholder = "__CORVESSA_CSP_NONCE__";

struct EmbeddedFile {
  std::string_view path;  // "/index.html"
  std::string_view mime;
  std::string_view bytes;
};

struct PageTable {
  std::vector<EmbeddedFile> files;
  std::vector<std::string> script_digests;  // "'sha256-…'" per script file
};

struct PageResponse {
  int status = 200;
  std::string mime;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// `path` is the address's path without query or fragment; "/" is the tray page.
PageResponse serve_page(const PageTable& pages, std::string_view policy, std::string_view path);

// The policy a response carries: `policy` as it stands, then the scripts' sources with `nonce`.
std::string page_policy(const PageTable& pages, std::string_view policy, std::string_view nonce);

}  // namespace pellakin::desktop
