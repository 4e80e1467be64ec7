#include "engine/src/sandbox/exec/login_covers.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "engine/src/sandbox/exec/registry_logins.hpp"

namespace pellakin::sandbox_exec {

namespace {

std::vector<std::string>& led_to() {
  static std::vector<std::string> files;
  return files;
}

void collect(const Filter& f, const FileView& files, std::vector<std::string>& out) {
  if (f.kind == Filter::Kind::Literal && sandbox::is_registry_login(f.path))
    if (auto real = files.canonical(f.path); real && !sandbox::is_registry_login(*real)) out.push_back(*real);
  for (const auto& sub : f.subs) collect(sub, files, out);
}

}  // namespace

void keep_registry_login_files(const Policy& named, const FileView& files) {
  std::vector<std::string> out;
  for (const auto& rule : named.rules)
    for (const auto& f : rule.filters) collect(f, files, out);
  led_to() = std::move(out);
}

int write_no_logins(int fd) {
  const auto& text = sandbox::kNoRegistryLogins;
  // A short write is carried on: the call after it says why it stopped (a full disk).
  for (std::size_t at = 0; at < text.size();) {
    const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    at += static_cast<std::size_t>(n);
  }
  return 0;
}

bool covers_registry_login(std::string_view path) {
  return sandbox::is_registry_login(path) || std::ranges::find(led_to(), path) != led_to().end();
}

}  // namespace pellakin::sandbox_exec
