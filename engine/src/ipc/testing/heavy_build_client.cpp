// Takes or gives back the user's heavy-build lock as a hook process would: on the lock file
// outside a sandbox, through the engine inside one.
//   pk_heavy_build_client acquire TOOL_ID SESSION_ID POLL_MS [LIMIT_MS]
//                                     prints "ok" or the refusal; outside a sandbox then
//                                     "holder: " and the lock's tool id
//   pk_heavy_build_client release TOOL_ID
//   pk_heavy_build_client held        prints "held: " and the tool id of a live lock, or "free"
//   pk_heavy_build_client wrap ARGS...    runs itself with ARGS as a child and waits for it
#include <nlohmann/json.hpp>
#include <cstdio>
#include <string>

#include "base/process/process.hpp"
#include "base/process/self.hpp"
#include "engine/src/approvals/heavy_build_lock.hpp"
#include "engine/src/ipc/heavy_build_client.hpp"

using namespace pellakin;

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if ((mode == "acquire" && (argc == 5 || argc == 6)) || (mode == "release" && argc == 3)) {
    approvals::HeavyBuildWait wait{.poll = std::chrono::milliseconds(mode == "acquire" ? std::stoi(argv[4]) : 0)};
    if (argc == 6) wait.limit = std::chrono::milliseconds(std::stoi(argv[5]));
    auto calls = ipc::heavy_build_lock_calls(wait);
    if (mode == "release") {
      calls.release(argv[2]);
      return 0;
    }
    auto refused = calls.acquire(argv[2], argv[3]);
    std::printf("%s\n", refused ? refused->c_str() : "ok");
    if (approvals::inside_sandbox()) return 0;
  }
  auto path = approvals::heavy_build_lock_path();
  if (!path) {
    std::puts("no runtime folder");
    return 3;
  }
  if (mode == "acquire") {
    auto held = approvals::HeavyBuildLock(*path).read();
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
  std::fputs("usage: pk_heavy_build_client acquire TOOL SESSION POLL_MS [LIMIT_MS] | release TOOL | held | wrap ARGS...\n", stderr);
  return 2;
}
