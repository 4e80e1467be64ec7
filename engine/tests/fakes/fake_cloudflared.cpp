// Scripted stand-in for `cloudflared tunnel --no-autoupdate --url URL` (a quick tunnel) and
// `cloudflared tunnel --no-autoupdate run --token-file FILE` (a named tunnel). A native
// program, so that /proc/PID/exe names it and not an interpreter. The engine empties its
// environment, so it is driven by files beside it (copy it into a folder of its own):
//   mode    "quick" (default): an api line, then the public address; "silent": no address
//   name    the address's name (default "calm-river-42")
//   exit    once this file exists the fake prints a last line and exits with status 3
//   calls   one line per start: the arguments joined with spaces
// The named tunnel refuses a token file that is not mode 0600 or is empty, else reports one
// registered connection.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

namespace {

std::string word_in(const std::filesystem::path& file, const std::string& fallback) {
  std::ifstream in(file);
  std::string w;
  return (in >> w) ? w : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  auto here = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  {
    std::ofstream calls(here / "calls", std::ios::app);
    for (int i = 1; i < argc; ++i) calls << (i > 1 ? " " : "") << argv[i];
    calls << "\n";
  }
  if (argc == 6 && std::string(argv[3]) == "run" && std::string(argv[4]) == "--token-file") {
    struct stat st{};
    if (::stat(argv[5], &st) != 0 || (st.st_mode & 0777) != 0600 || st.st_size == 0) {
      std::fprintf(stderr, "ERR the token file is not private\n");
      return 1;
    }
    std::fprintf(stderr, "INF Starting tunnel\nINF Registered tunnel connection connIndex=0 location=fake\n");
  } else {
    std::string mode = word_in(here / "mode", "quick");
    std::string name = word_in(here / "name", "calm-river-42");
    std::fprintf(stderr, "\x1b[90m2026-12-17T10:00:00Z\x1b[0m INF Requesting new quick Tunnel on https://api.trycloudflare.com...\n");
    if (mode == "quick") std::fprintf(stderr, "INF |  https://%s.trycloudflare.com  |\n", name.c_str());
  }
  std::fflush(stderr);
  while (!std::filesystem::exists(here / "exit")) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::fprintf(stderr, "ERR the fake was told to stop\n");
  return 3;
}
