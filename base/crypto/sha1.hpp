#pragma once
// SHA-1, for git's object ids only (it names objects; it is no security hash).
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
