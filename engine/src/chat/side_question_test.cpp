#include "engine/src/chat/side_question.hpp"

#include <gtest/gtest.h>

namespace pellakin::chat {
namespace {

Message said(std::string role, std::string content) {
  Message m;
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

std::string conversation_of(const std::string& prompt) {
  auto from = prompt.find("<conversation>\n") + 15;
  return prompt.substr(from, prompt.find("\n</conversation>") - from);
}

TEST(SideQuestion, TheTranscriptTakesTheNewestChatTurnsThatFitAndStopsAtTheFirstThatDoesNot) {
  // Budget 12000: the newest costs 16 + 11000, the one before would not fit, so older ones are
  // left out although they would.
  std::vector<Message> chat = {said("user", "first"), said("assistant", std::string(2000, 'b')),
                               said("system", "note"), said("user", std::string(11000, 'c')),
                               said("tool", "ls"), said("assistant", "last")};
  std::string prompt = side_question_prompt(chat, "  which?  ");
  EXPECT_EQ(conversation_of(prompt), "user: " + std::string(11000, 'c') + "\n\nassistant: last");
  EXPECT_TRUE(prompt.starts_with("Below is a conversation you are not part of, then a side question about it."));
  EXPECT_TRUE(prompt.ends_with("</conversation>\n\nSide question: which?"));

  EXPECT_EQ(conversation_of(side_question_prompt({}, "q")), "");
  EXPECT_EQ(conversation_of(side_question_prompt({said("user", std::string(11985, 'x'))}, "q")), "");
  // Characters are counted, not bytes: 5000 two-byte letters cost 5016.
  std::string wide;
  for (int i = 0; i < 5000; ++i) wide += "é";
  EXPECT_EQ(conversation_of(side_question_prompt({said("user", wide), said("user", wide)}, "q")),
            "user: " + wide + "\n\nuser: " + wide);
}

TEST(SideQuestion, AQuestionIsTrimmedAndHeldTo4000Characters) {
  EXPECT_EQ(check_side_question("  why?\n").value(), "why?");
  EXPECT_EQ(check_side_question(" \t ").error(), "question must not be blank");
  EXPECT_TRUE(check_side_question(std::string(4000, 'q')));
  EXPECT_EQ(check_side_question(std::string(4001, 'q')).error(), "Question is too long");
}

}  // namespace
}  // namespace pellakin::chat
