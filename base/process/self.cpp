#include "base/process/self.hpp"

#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace pellakin::process {

std::optional<std::string> current_exe() {
#ifdef PELLAKIN_TEST_SEAMS
  // Test builds only: end-to-end tests stand a recorder in for the executable.
  if (const char* forced = std::getenv("PELLAKIN_TEST_EXE_PATH")) return std::string(forced);
#endif
  // Read once: every turn names the engine in its MCP entry, and the path cannot change while
  // the process runs (an upgrade that replaces the file would only make the link read "(deleted)").
  static const std::optional<std::string> path = []() -> std::optional<std::string> {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }();
  return path;
}

bool allocator_reads_large_cache() {
#if defined(__APPLE__)
  return true;
#else
#ifdef PELLAKIN_TEST_SEAMS
  // Test builds only: end-to-end tests take the macOS road here.
  if (std::getenv("PELLAKIN_TEST_ALLOCATOR_RESTART")) return true;
#endif
  return false;
#endif
}

void keep_freed_memory_for_reuse() {
#if defined(__GLIBC__)
  // Set together: setting one fixes the other at its default, where the allocator would move
  // its bounds up by itself after the first large block freed. These are the bounds it would
  // reach for a block of 4 MiB; larger blocks still get their own mapping.
  ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 8 << 20);
#endif
}

std::string replace_process_image(const std::string& path, const std::vector<std::string>& argv,
                                  const std::string& env_key, const std::string& env_value) {
  std::vector<std::string> env_store;
  std::string prefix = env_key + "=";
  for (char** e = environ; e && *e; ++e) {
    if (std::strncmp(*e, prefix.c_str(), prefix.size()) != 0) env_store.emplace_back(*e);
  }
  env_store.push_back(prefix + env_value);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_store(argv);
  std::vector<char*> args;
  for (auto& a : argv_store) args.push_back(a.data());
  args.push_back(nullptr);
  ::execve(path.c_str(), args.data(), envp.data());
  return std::strerror(errno);
}

}  // namespace pellakin::process
