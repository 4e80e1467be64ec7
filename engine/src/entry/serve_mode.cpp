#include "base/text/utf8.hpp"
#include "engine/src/entry/modes.hpp"
#include "engine/src/runner/runner_main.hpp"
#include "engine/src/serve/call_word.hpp"
#include "engine/src/serve/host.hpp"

namespace pellakin::entry {

int serve_main(const Args& args) { return serve::serve_command(args); }

int call_main(const Args& args) { return serve::call_command_word(args); }

int runner_main(const Args& args) { return runner::runner_main(args); }

// The short form of `pellakin serve tailscale ...`.
int tailscale_command(const Args& args) {
  Args words = {"tailscale"};
  for (const auto& a : args) words.push_back(text::lossy_utf8(a));
  return serve::serve_command(words);
}

}  // namespace pellakin::entry
