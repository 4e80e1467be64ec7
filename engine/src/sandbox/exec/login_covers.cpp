#include "engine/src/sandbox/exec/login_covers.hpp"

#include <unistd.h>

#include <algorithm>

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

bool write_no_logins(int fd) {
  const auto& text = sandbox::kNoRegistryLogins;
  return ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

bool covers_registry_login(std::string_view path) {
  return sandbox::is_registry_login(path) || std::ranges::find(led_to(), path) != led_to().end();
}

}  // namespace pellakin::sandbox_exec
