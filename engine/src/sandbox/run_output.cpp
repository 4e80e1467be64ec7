#include "engine/src/sandbox/run_output.hpp"

#include "base/crypto/siphash.hpp"

namespace pellakin::sandbox {

uint64_t output_fingerprint(std::string_view text) {
  std::string folded;
  folded.reserve(text.size());
  bool in_digits = false;
  for (char c : text) {
    bool digit = c >= '0' && c <= '9';
    if (digit && in_digits) continue;
    folded.push_back(digit ? '#' : c);
    in_digits = digit;
  }
  crypto::SipHash13 h;
  h.write_str(folded);
  return h.finish();
}

}  // namespace pellakin::sandbox
