#include "engine/src/coding_git/transport_words.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pellakin::coding_git {
namespace {

process::CommandOutput failed(std::string err, int code = 128) { return {"", std::move(err), code}; }

TEST(TransportWords, GitsLinesBecomeOneCauseOfOurs) {
  struct Row {
    std::string err, clause;
  };
  const Row rows[] = {
      {"fatal: unable to access 'https://127.0.0.1:9/gone.git/': Failed to connect to 127.0.0.1 port 9 after 0 ms: "
       "Couldn't connect to server",
       "its host could not be reached"},
      {"fatal: unable to access 'https://github.invalid/a/b/': Could not resolve host: github.invalid",
       "its host could not be reached"},
      {"ssh: Could not resolve hostname nowhere: Name or service not known\nfatal: Could not read from remote "
       "repository.",
       "its host could not be reached"},
      // A refused credential and a certificate also say "unable to access" or "could not read".
      {"git@host: Permission denied (publickey).\nfatal: Could not read from remote repository.",
       "its host did not take the credential, or none was found for it"},
      {"fatal: could not read Username for 'https://github.com': terminal prompts disabled",
       "its host did not take the credential, or none was found for it"},
      {"remote: Invalid username or password.\nfatal: Authentication failed for 'https://github.com/a/b/'",
       "its host did not take the credential, or none was found for it"},
      {"fatal: unable to access 'https://127.0.0.1:4443/a.git/': SSL certificate problem: self-signed certificate",
       "its host's certificate is not trusted"},
      {"remote: Repository not found.\nfatal: repository 'https://github.com/a/b/' not found",
       "the repository was not found there"},
      {"remote: error: GH006: Protected branch update failed for refs/heads/main.\nTo https://github.com/a/b\n ! "
       "[remote rejected] HEAD -> main (protected branch hook declined)\nerror: failed to push some refs",
       "the repository refused the change: protected branch hook declined"},
  };
  for (const auto& row : rows) EXPECT_EQ(transport_failure_clause(failed(row.err)), row.clause) << row.err;
  // No cause known here: git's last line, told as git's.
  EXPECT_EQ(transport_failure_cause(failed("error: src refspec main does not match any\nerror: the end")), std::nullopt);
  EXPECT_EQ(transport_failure_clause(failed("error: src refspec main does not match any\nerror: the end")),
            "git said \"error: the end\"");
  EXPECT_EQ(transport_failure_clause(failed("", 1)), "git ended with code 1");
}

TEST(TransportWords, AWriteTheOtherSideRefused) {
  EXPECT_TRUE(remote_refused_the_write("error: remote unpack failed: unable to create temporary object directory\n"
                                       " ! [remote rejected] HEAD -> main (unpacker error)"));
  EXPECT_TRUE(remote_refused_the_write("error: insufficient permission for adding an object to repository database"));
  EXPECT_FALSE(remote_refused_the_write(" ! [rejected]        HEAD -> main (fetch first)"));
}

}  // namespace
}  // namespace pellakin::coding_git
