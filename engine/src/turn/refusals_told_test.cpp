#include "engine/src/turn/refusals_told.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pellakin::turn {
namespace {

// The signing settings as git lists them, later lines over earlier ones as git reads them: told
// for GnuPG's formats only, with the settings that are on and what to do for each.
TEST(RefusalsTold, ASigningUsersSentenceNamesTheSettingsOnAndWhatToDo) {
  const std::string commit_only =
      "Your git configuration signs every commit with GnuPG (commit.gpgsign is true), but this agent's sandbox hides "
      "your GnuPG private keys from its runs, so a commit its run makes fails (git says \"gpg failed to sign the "
      "data\"): make it with the app's Commit, which signs with your key, or switch this agent's sandbox off.";
  const std::string tag_only =
      "Your git configuration signs every tag with GnuPG (tag.gpgsign is true), but this agent's sandbox hides your "
      "GnuPG private keys from its runs, so a tag its run makes fails (git says \"gpg failed to sign the data\"): "
      "make it yourself, or switch this agent's sandbox off.";
  const std::string both =
      "Your git configuration signs every commit and tag with GnuPG (commit.gpgsign and tag.gpgsign are true), but "
      "this agent's sandbox hides your GnuPG private keys from its runs, so a commit or tag its run makes fails (git "
      "says \"gpg failed to sign the data\"): make a commit with the app's Commit, which signs with your key, and a "
      "tag yourself, or switch this agent's sandbox off.";
  const struct {
    const char* lines;
    std::optional<std::string> told;
  } cases[] = {
      {"commit.gpgsign true\n", commit_only},
      {"commit.gpgsign\n", commit_only},
      {"gpg.format x509\ncommit.gpgsign On\n", commit_only},
      {"tag.gpgsign yes\n", tag_only},
      {"commit.gpgsign 1\ntag.gpgsign true\n", both},
      {"commit.gpgsign true\ncommit.gpgsign false\n", std::nullopt},
      {"commit.gpgsign true\ngpg.format ssh\n", std::nullopt},
      {"gpg.format ssh\ngpg.format openpgp\ncommit.gpgsign true\n", commit_only},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(gnupg_signing_notice(c.lines), c.told) << c.lines;
}

}  // namespace
}  // namespace pellakin::turn
