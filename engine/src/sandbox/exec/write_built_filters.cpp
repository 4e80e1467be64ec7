// Run by the build: writes the C++ source of built_filters.hpp, the filter of every choice as
// libseccomp builds it on this machine's architecture.
#include <fmt/format.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "engine/src/sandbox/exec/system_call_filter.hpp"

using namespace pellakin::sandbox_exec;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: write_built_filters OUTPUT\n");
    return 2;
  }
  // The rules name the listener's action: a build machine whose kernel (or container) offers
  // none still writes the filter that kernels which offer one load.
  if (::seccomp_api_get() < 5 && ::seccomp_api_set(5) != 0) {
    std::fprintf(stderr, "write_built_filters: libseccomp cannot write filters with a listener\n");
    return 1;
  }
  std::string out =
      "// Written by write_built_filters at build time: libseccomp's filter for each choice.\n"
      "#include \"engine/src/sandbox/exec/built_filters.hpp\"\n\n"
      "namespace pellakin::sandbox_exec {\n\nnamespace {\n\n";
  std::map<std::string, int> programs;  // each distinct program once, by its instructions' text
  std::vector<int> of_choice;
  for (std::size_t n = 0; n < kFilterChoices; ++n) {
    auto program = filter_program(choice_of_number(n));
    if (!program) {
      std::fprintf(stderr, "write_built_filters: %s\n", program.error().c_str());
      return 1;
    }
    std::string text;
    for (const auto& i : *program) {
      char line[64];
      std::snprintf(line, sizeof line, "    {0x%x, %u, %u, 0x%x},\n", i.code, i.jt, i.jf, i.k);
      text += line;
    }
    auto [at, fresh] = programs.emplace(text, static_cast<int>(programs.size()));
    if (fresh) out += fmt::format("constexpr sock_filter kProgram{}[] = {{\n{}}};\n\n", at->second, text);
    of_choice.push_back(at->second);
  }
  out += fmt::format(
      "}}  // namespace\n\nconst std::uint32_t kBuiltFiltersArch = {}u;\n\n"
      "std::span<const sock_filter> built_filter(const FilterChoice& choice) {{\n"
      "  static constexpr std::span<const sock_filter> kOfChoice[] = {{\n",
      ::seccomp_arch_native());
  for (int p : of_choice) out += fmt::format("      kProgram{},\n", p);
  out += "  };\n  return kOfChoice[choice_number(choice)];\n}\n\n}  // namespace pellakin::sandbox_exec\n";
  // Written whole or not at all: a half-written source must not outlive a failed run.
  const std::string part = fmt::format("{}.part", argv[1]);
  std::FILE* f = std::fopen(part.c_str(), "w");
  if (!f || std::fwrite(out.data(), 1, out.size(), f) != out.size() || std::fclose(f) != 0 ||
      std::rename(part.c_str(), argv[1]) != 0) {
    std::fprintf(stderr, "write_built_filters: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
