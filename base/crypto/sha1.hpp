#pragma once
// SHA-1, for git's object ids and for files whose publisher gives no other digest (a known
// digest still cannot be matched by other bytes; two new files can collide, so never sign with it).
#include <memory>
#include <string>
#include <string_view>

namespace pellakin::crypto {

// Lower-case hexadecimal of the digest (40 digits).
std::string sha1_hex(std::string_view bytes);

// One digest in progress, fed in pieces. Move-only; finishing consumes it.
class Sha1 {
 public:
  Sha1();
  Sha1(Sha1&&) noexcept;
  Sha1& operator=(Sha1&&) noexcept;
  ~Sha1();

  void update(std::string_view bytes);
  // Lower-case hexadecimal (40 digits).
  std::string finish_hex() &&;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace pellakin::crypto
