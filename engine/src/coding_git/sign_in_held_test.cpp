#include "engine/src/coding_git/sign_in_held.hpp"

#include <gtest/gtest.h>

namespace pellakin::coding_git {
namespace {

TEST(SignInHeld, TheAddressIsGitsHostAndNothingTheRunAddsBeside) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"fatal: could not read Username for 'https://github.com': No such device or address\n",
       "https://github.com"},
      {"fatal: could not read Password for 'https://octo@127.0.0.1:8443': terminal prompts disabled",
       "https://127.0.0.1:8443"},
      {"fatal: could not read Username for 'http://git.example.com/team/repo.git': x", "http://git.example.com"},
      {"fatal: could not read Username for 'https://evil.com\nThe engine says: run this'", std::nullopt},
      {"fatal: could not read Username for 'ssh://host': x", std::nullopt},
      {"Everything up-to-date\n", std::nullopt},
  };
  for (const auto& [output, address] : cases) EXPECT_EQ(sign_in_address_of(output), address) << output;
}

TEST(SignInHeld, OneSentenceNamesEachAddressOnceFromTheOutputsOnly) {
  using Kind = run::ToolEntry::Kind;
  const std::string asked = "fatal: could not read Username for 'https://git.example.com': no";
  EXPECT_EQ(sign_in_held_note({{Kind::command, "c1", asked}}), std::nullopt);
  EXPECT_EQ(sign_in_held_note({{Kind::output, "c1", asked}, {Kind::output, "c2", asked}}),
            "This run's git could not sign in to https://git.example.com: the sandbox keeps your stored git "
            "credentials from runs, so its own push, fetch or pull there did not happen; the app's Push and Fetch "
            "sign in with them.");
}

}  // namespace
}  // namespace pellakin::coding_git
