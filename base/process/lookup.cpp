#include "base/process/lookup.hpp"

#include <filesystem>

#include "base/fs/file_info.hpp"

namespace pellakin::process {

std::optional<std::string> find_executable(std::string_view program, std::string_view search_path) {
  std::filesystem::path p{std::string(program)};
  std::size_t components = 0;
  for (const auto& part : p) {
    if (!part.empty()) ++components;
  }
  if (components >= 2) {
    std::string s(program);
    if (fs::tool_file_executable(s)) return s;
    return std::nullopt;
  }
  if (components == 0) return std::nullopt;
  std::size_t start = 0;
  while (start <= search_path.size()) {
    std::size_t end = search_path.find(':', start);
    if (end == std::string_view::npos) end = search_path.size();
    std::string_view folder = search_path.substr(start, end - start);
    if (!folder.empty() && folder.front() == '/') {
      std::string candidate(folder);
      if (candidate.back() != '/') candidate.push_back('/');
      candidate.append(program);
      if (fs::tool_file_executable(candidate)) return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace pellakin::process
