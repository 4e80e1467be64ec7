#include "engine/src/turn/stream/stream_redact.hpp"

#include <gtest/gtest.h>

#include "engine/src/rt/redact.hpp"

namespace pellakin::turn {
namespace {

std::string show(const std::optional<std::string>& released) { return released.value_or("<nothing>"); }

TEST(StreamRedaction, HoldsBackWordsAndBearerValues) {
  std::string pending;
  EXPECT_EQ(show(redact_stream_chunk(pending, "send Bea")), "send ");
  EXPECT_EQ(show(redact_stream_chunk(pending, "rer abc")), "<nothing>");
  EXPECT_EQ(show(redact_stream_chunk(pending, "def123 now ")), "Bearer [REDACTED] now ");
  EXPECT_TRUE(pending.empty());

  EXPECT_EQ(show(redact_stream_chunk(pending, "use BEARER ")), "use ");
  EXPECT_EQ(show(redact_stream_chunk(pending, "xyz789 ")), "Bearer [REDACTED] ");

  pending.clear();
  EXPECT_EQ(show(redact_stream_chunk(pending, "half a wo")), "half a ");
  EXPECT_EQ(pending, "wo");
}

TEST(StreamRedaction, LongTextWithoutSpaceIsReleasedPastTheLimit) {
  std::string pending;
  EXPECT_EQ(show(redact_stream_chunk(pending, std::string(4000, 'x'))), "<nothing>");
  EXPECT_EQ(show(redact_stream_chunk(pending, std::string(1000, 'x'))), std::string(5000, 'x'));
  EXPECT_TRUE(pending.empty());
}

TEST(StreamRedaction, RegisteredSecretSplitAcrossPiecesNeverLeaks) {
  const std::string secret = "Hq3vLm9Zt0Pw";
  rt::register_secrets(secret);
  ASSERT_EQ(secret_prefix_at_end("key Hq3v", secret), std::optional<std::size_t>(4));
  EXPECT_EQ(secret_prefix_at_end("key Hq3vLm9Zt0Pw", secret), std::nullopt);  // whole: redacted, not held

  std::string pending;
  std::string shown;
  for (std::string_view piece : {"the key:Hq3vL", "m9Zt0Pw is set "}) shown += redact_stream_chunk(pending, piece).value_or("");
  EXPECT_EQ(shown, "the key:[REDACTED] is set ");

  // Past the limit the buffer is released, but a possible start of a secret stays behind.
  pending.clear();
  shown = redact_stream_chunk(pending, std::string(5000, 'y') + "Hq3vLm").value_or("");
  EXPECT_EQ(shown, std::string(5000, 'y'));
  shown += redact_stream_chunk(pending, "9Zt0Pw ").value_or("");
  EXPECT_EQ(shown, std::string(5000, 'y') + "[REDACTED] ");

  // A secret holding white space is not cut at its space.
  const std::string spaced = "open sesame 42x";
  rt::register_secrets(spaced);
  pending.clear();
  shown = redact_stream_chunk(pending, "say open sesame 42x").value_or("");
  shown += redact_stream_chunk(pending, "y done ").value_or("");
  EXPECT_EQ(shown, "say [REDACTED]y done ");
}

}  // namespace
}  // namespace pellakin::turn
