// Stands in for an executable: writes its arguments (zero included) and MallocLargeCache to the
// file named by PK_RECORD_TO, one per line.
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  const char* to = std::getenv("PK_RECORD_TO");
  if (!to) return 3;
  FILE* f = std::fopen(to, "w");
  if (!f) return 4;
  for (int i = 0; i < argc; ++i) std::fprintf(f, "%s\n", argv[i]);
  const char* mlc = std::getenv("MallocLargeCache");
  std::fprintf(f, "MLC=%s\n", mlc ? mlc : "(unset)");
  std::fclose(f);
  return 0;
}
