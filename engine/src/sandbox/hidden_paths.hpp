#pragma once
// What a run's walls hide from it, read from the run's own profile as the sandbox program reads
// it: the one answer for the engine's steps that see every file (a checkpoint, the Commit's
// staging, a file a run asks the engine to copy), so that none of them hands a run what its
// walls keep from it.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "engine/src/sandbox/request.hpp"

namespace pellakin::sandbox {

class RunView {
 public:
  // The view of a run under the walls of `req`; the error when its profile cannot be read.
  static Result<RunView> of(const SandboxRequest& req);
  ~RunView();
  RunView(RunView&&) noexcept;
  RunView& operator=(RunView&&) noexcept;

  // Whether the run may not read the file at `path` (absolute, as the profile names paths).
  bool hides(std::string_view path) const;
  // The existing paths at or below `folder` that the run may not read: a folder hidden whole
  // stands for everything in it; inside a folder that is only partly hidden (the ssh folder, its
  // public keys readable), each hidden entry.
  std::vector<std::string> hidden_below(const std::string& folder) const;

 private:
  struct Rules;
  explicit RunView(std::shared_ptr<const Rules> rules);
  std::shared_ptr<const Rules> rules_;
};

}  // namespace pellakin::sandbox
