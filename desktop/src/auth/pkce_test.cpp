// The proof key of the browser sign-in: the challenge, the tokens and the callback's check.
#include "desktop/src/auth/pkce.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <mutex>

namespace pellakin::desktop {
namespace {

TEST(ProofKey, ChallengeAndCallbackCheck) {
  // RFC 7636, appendix B.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  auto verifier = random_url_token(32);
  auto state = random_url_token(16);
  ASSERT_TRUE(verifier && state);
  EXPECT_EQ(verifier->size(), 43u);
  EXPECT_EQ(state->size(), 22u);
  EXPECT_EQ(random_url_token(300)->size(), 400u);
  for (char c : *verifier + *state) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_');
  EXPECT_NE(*random_url_token(16), *state);

  std::mutex mutex;
  std::optional<PendingSignIn> pending = PendingSignIn{"s", "v", 1000};
  EXPECT_EQ(pkce_callback_check(mutex, pending, "t", 2000), std::nullopt);
  EXPECT_TRUE(pending.has_value()) << "a wrong state leaves the sign-in pending";
  EXPECT_EQ(pkce_callback_check(mutex, pending, "s", 2000), "v");
  EXPECT_EQ(pkce_callback_check(mutex, pending, "s", 2000), std::nullopt) << "used once";
  pending = PendingSignIn{"s", "v", 1000};
  EXPECT_EQ(pkce_callback_check(mutex, pending, "s", 1000 + 600000), "v") << "ten minutes to the millisecond pass";
  pending = PendingSignIn{"s", "v", 1000};
  EXPECT_EQ(pkce_callback_check(mutex, pending, "s", 1000 + 600001), std::nullopt);
  EXPECT_FALSE(pending.has_value()) << "an expired sign-in is dropped";
  pending = PendingSignIn{"s", "v", 5000};
  EXPECT_EQ(pkce_callback_check(mutex, pending, "s", 10), "v") << "a clock that went back counts as no age";
}

}  // namespace
}  // namespace pellakin::desktop
