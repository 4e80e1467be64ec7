// agent-desktop: the launcher the engine starts once per computer-use request. It hands its
// arguments, standard streams and environment unchanged to the worker that
// AGENT_DESKTOP_MACOS_HELPER_PATH names, so the engine pins and starts one fixed file while the
// worker does the work.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
  const char* worker = std::getenv("AGENT_DESKTOP_MACOS_HELPER_PATH");
  if (!worker || !*worker) {
    std::fputs("agent-desktop: AGENT_DESKTOP_MACOS_HELPER_PATH is not set\n", stderr);
    return 127;
  }
  std::vector<char*> args;
  args.push_back(const_cast<char*>(worker));
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  ::execv(worker, args.data());
  std::fprintf(stderr, "agent-desktop: cannot start %s: %s\n", worker, std::strerror(errno));
  return 127;
}
