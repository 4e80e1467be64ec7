#include "desktop/src/platform/page_table.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "base/crypto/base64.hpp"
#include "base/text/replace_all.hpp"

namespace pellakin::desktop {
namespace {

std::string fresh_nonce() {
  unsigned char bytes[16];
  if (::getentropy(bytes, sizeof(bytes)) != 0) return "";
  return crypto::base64_encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof(bytes)));
}

}  // namespace

std::string page_policy(const PageTable& pages, std::string_view policy, std::string_view nonce) {
  // The nonce goes to scripts only: a nonce in style-src would void its 'unsafe-inline', which
  // the pages' inline style attributes need.
  std::string out = fmt::format("{}; script-src 'self' 'nonce-{}'", policy, nonce);
  for (const auto& digest : pages.script_digests) out += " " + digest;
  return out;
}

PageResponse serve_page(const PageTable& pages, std::string_view policy, std::string_view path) {
  if (path.empty() || path == "/") path = "/index.html";
  const EmbeddedFile* file = nullptr;
  for (const auto& f : pages.files)
    if (f.path == path) file = &f;
  PageResponse response;
  if (!file) {
    response.status = 404;
    response.mime = "text/plain";
    response.body = fmt::format("no page {}", path);
    return response;
  }
  std::string nonce = fresh_nonce();
  if (nonce.empty()) {
    response.status = 500;
    response.mime = "text/plain";
    response.body = "no random bytes for the page's nonce";
    return response;
  }
  response.mime = std::string(file->mime);
  response.body = std::string(file->bytes);
  if (response.mime.starts_with("text/html")) text::replace_all(response.body, kNoncePlaceholder, nonce);
  response.headers.emplace_back("Content-Security-Policy", page_policy(pages, policy, nonce));
  response.headers.emplace_back("Content-Type", response.mime);
  response.headers.emplace_back("Cache-Control", "no-store");
  return response;
}

}  // namespace pellakin::desktop
