#include "engine/src/pipeline/steer.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json/json.hpp"
#include "base/crypto/base64.hpp"
#include "base/testing/temp_dir.hpp"

namespace pellakin::pipeline {
namespace {

const std::string png_head("\x89PNG\r\n\x1a\n", 8);

TEST(SteerLine, TextOnlyIsByteExact) {
  EXPECT_EQ(steer_message_json("hello", {}),
            "{\"message\":{\"content\":[{\"text\":\"hello\",\"type\":\"text\"}],\"role\":\"user\"},"
            "\"parent_tool_use_id\":null,\"type\":\"user\"}\n");
  EXPECT_EQ(steer_message_json("", {}),
            "{\"message\":{\"content\":[{\"text\":\"\",\"type\":\"text\"}],\"role\":\"user\"},"
            "\"parent_tool_use_id\":null,\"type\":\"user\"}\n");
}

TEST(SteerLine, ImagesFirstThenTextEscapedOnOneLine) {
  std::string line = steer_message_json("say \"hi\"\\\nnow", {{"image/png", "AAAA"}, {"image/jpeg", "/9j/"}});
  EXPECT_EQ(line,
            "{\"message\":{\"content\":["
            "{\"source\":{\"data\":\"AAAA\",\"media_type\":\"image/png\",\"type\":\"base64\"},\"type\":\"image\"},"
            "{\"source\":{\"data\":\"/9j/\",\"media_type\":\"image/jpeg\",\"type\":\"base64\"},\"type\":\"image\"},"
            "{\"text\":\"say \\\"hi\\\"\\\\\\nnow\",\"type\":\"text\"}],\"role\":\"user\"},"
            "\"parent_tool_use_id\":null,\"type\":\"user\"}\n");
  EXPECT_EQ(line.find('\n'), line.size() - 1);
}

TEST(SniffImageMime, Signatures) {
  struct Case {
    std::string bytes;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {png_head, "image/png"},
      {png_head.substr(0, 7), std::nullopt},
      {"\xff\xd8\xff", "image/jpeg"},
      {"\xff\xd8", std::nullopt},
      {"GIF87a", "image/gif"},
      {"GIF89a...", "image/gif"},
      {"GIF88a", std::nullopt},
      {"RIFF\x01\x02\x03\x04WEB", std::nullopt},  // 11 bytes
      {"RIFF\x01\x02\x03\x04WEBP", "image/webp"},
      {"RIFF\x01\x02\x03\x04WAVE", std::nullopt},
      {"plain text", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sniff_image_mime(c.bytes), c.want) << c.bytes;
}

TEST(SteerLine, WithImageFilesInPathOrder) {
  testing::TempDir dir;
  std::string png = png_head + "rest";
  std::string jpeg = "\xff\xd8\xff\xe0jfif";
  dir.write("a.png", png);
  dir.write("b.txt", "just text");
  dir.write("c.jpg", jpeg);
  std::vector<std::string> paths = {(dir / "a.png").string(), (dir / "b.txt").string(),
                                    (dir / "missing.png").string(), (dir / "c.jpg").string()};
  std::string line = rt::block_on(steer_line_with_images("look", paths));
  ASSERT_TRUE(line.ends_with("\n"));
  auto value = json::parse(line.substr(0, line.size() - 1));
  ASSERT_TRUE(value);
  const Json& content = (*value)["message"]["content"];
  ASSERT_EQ(content.size(), 3u);
  EXPECT_EQ(content[0]["source"]["media_type"], "image/png");
  EXPECT_EQ(content[0]["source"]["data"], crypto::base64_encode(png));
  EXPECT_EQ(content[1]["source"]["media_type"], "image/jpeg");
  EXPECT_EQ(content[2]["text"], "look");
}

}  // namespace
}  // namespace pellakin::pipeline
