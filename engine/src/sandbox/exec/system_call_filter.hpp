#pragma once
// The system-call filter every program in the walls runs under, as libseccomp builds it from its
// rules: which calls are refused, which look absent, and which are handed up to the first process
// (mode_supervisor.hpp). It depends only on the four choices below and the architecture, so the
// build makes each one once (built_filters.hpp) and a start loads it as it is.
#include <linux/filter.h>
#include <seccomp.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/core/result.hpp"

namespace pellakin::sandbox_exec {

struct FilterChoice {
  bool notify = false;           // set-group-id changes (and the guards' calls) handed to a listener
  bool guard_writes = false;     // with `notify`: the writes that could reach a file's other names
  bool guard_reads = false;      // with both: the opens that may read, and the links
  bool undumpable_read = false;  // with both: a program may make itself undumpable
};

// Every choice has a number below kFilterChoices.
inline constexpr std::size_t kFilterChoices = 16;
std::size_t choice_number(const FilterChoice& choice);
FilterChoice choice_of_number(std::size_t number);

// libseccomp's filter with every rule of `choice`, for this architecture; released with it.
class BuiltFilter {
 public:
  explicit BuiltFilter(scmp_filter_ctx ctx) : ctx_(ctx) {}
  BuiltFilter(BuiltFilter&& other) noexcept : ctx_(other.ctx_) { other.ctx_ = nullptr; }
  BuiltFilter& operator=(BuiltFilter&&) = delete;
  ~BuiltFilter() {
    if (ctx_) ::seccomp_release(ctx_);
  }
  scmp_filter_ctx get() const { return ctx_; }

 private:
  scmp_filter_ctx ctx_;
};
Result<BuiltFilter> build_filter(const FilterChoice& choice);

// The program the kernel runs for `choice`, as libseccomp writes it out.
Result<std::vector<sock_filter>> filter_program(const FilterChoice& choice);

}  // namespace pellakin::sandbox_exec
