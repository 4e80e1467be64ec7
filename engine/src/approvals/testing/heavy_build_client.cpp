// Takes or gives back the heavy-build lock of the user's runtime folder, as a hook process would.
//   pk_heavy_build_client acquire TOOL_ID SESSION_ID POLL_MS   prints "ok" or the refusal, then
//                                                              "holder: " and the lock's tool id
//   pk_heavy_build_client release TOOL_ID
//   pk_heavy_build_client held                prints "held: " and the tool id of a live lock, or "free"
//   pk_heavy_build_client wrap ARGS...    runs itself with ARGS as a child and waits for it
#include <nlohmann/json.hpp>
#include <cstdio>
#include <string>

#include "base/process/process.hpp"
#include "base/process/self.hpp"
#include "engine/src/approvals/heavy_build_lock.hpp"

using namespace pellakin;

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  auto path = approvals::heavy_build_lock_path();
  if (!path) {
    std::puts("no runtime folder");
    return 3;
  }
  if (mode == "acquire" && argc == 5) {
    approvals::HeavyBuildLock lock(*path, {.poll = std::chrono::milliseconds(std::stoi(argv[4]))});
    auto refused = lock.acquire(argv[2], argv[3]);
    std::printf("%s\n", refused ? refused->c_str() : "ok");
    auto held = lock.read();
    std::string holder = held && held->contains("tool_use_id") ? held->at("tool_use_id").get<std::string>() : "none";
    std::printf("holder: %s\n", holder.c_str());
    return 0;
  }
  if (mode == "held" && argc == 2) {
    approvals::HeavyBuildLock lock(*path);
    auto held = lock.read();
    bool live = held && !lock.is_stale(&*held) && held->contains("tool_use_id");
    std::printf("%s\n", live ? ("held: " + held->at("tool_use_id").get<std::string>()).c_str() : "free");
    return 0;
  }
  if (mode == "release" && argc == 3) {
    approvals::HeavyBuildLock(*path).release(argv[2]);
    return 0;
  }
  if (mode == "wrap" && argc > 2) {
    auto self = process::current_exe();
    if (!self) return 4;
    process::Command child(*self);
    for (int i = 2; i < argc; ++i) child.arg(argv[i]);
    child.new_process_group(false);
    auto done = process::run(child);
    if (!done) return 5;
    std::fputs(done->out.c_str(), stdout);
    return done->status.code;
  }
  std::fputs("usage: pk_heavy_build_client acquire TOOL SESSION POLL_MS | release TOOL | wrap ARGS...\n", stderr);
  return 2;
}
