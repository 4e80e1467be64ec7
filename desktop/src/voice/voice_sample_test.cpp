#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/fs/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "desktop/src/voice/voice_sample.hpp"

namespace pellakin::desktop::voice {
namespace {

using pellakin::testing::TempDir;

// `n` samples of a loud-enough tone with `clipped` of them at `peak`.
std::vector<float> sample(std::size_t n, std::size_t clipped = 0, float peak = 0.99f, float level = 0.1f) {
  std::vector<float> s(n, level);
  for (std::size_t i = 0; i < clipped; ++i) s[i * 7 % n] = (i % 2) ? peak : -peak;
  return s;
}

TEST(VoiceSamples, VerdictsAtTheirEdges) {
  struct Case {
    const char* what;
    std::vector<float> samples;
    SampleVerdict verdict;
  };
  for (const auto& c : std::vector<Case>{
           {"empty", {}, SampleVerdict::too_short},
           {"479,999", sample(479'999), SampleVerdict::too_short},
           {"480,000", sample(480'000), SampleVerdict::good},
           {"silence", sample(480'000, 0, 0.99f, 0.0f), SampleVerdict::too_quiet},
           {"2,400 clipped", sample(480'000, 2'400), SampleVerdict::good},
           {"2,401 clipped", sample(480'000, 2'401), SampleVerdict::distorted},
           {"2,401 at 0.989999", sample(480'000, 2'401, 0.989999f), SampleVerdict::good},
       })
    EXPECT_EQ(check_voice_sample(c.samples), c.verdict) << c.what;
}

TEST(VoiceSamples, FilesAreWhole) {
  TempDir tmp;
  auto folder = tmp.path() / "voices" / "en";
  std::filesystem::create_directories(folder);
  struct stat st {};
  // A left-over working file is replaced, then moved over the target.
  std::ofstream(folder / "consent.part") << "stale stale stale";
  ASSERT_TRUE(save_voice_sample_file(folder / "consent.json", "{\"ok\":true}"));
  EXPECT_EQ(*fs::read_file(folder / "consent.json"), "{\"ok\":true}");
  EXPECT_FALSE(std::filesystem::exists(folder / "consent.part"));
  ::stat((folder / "consent.json").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(save_voice_sample_file(tmp.path() / "missing" / "sample.f32", "x").error(),
            "Could not save your voice: No such file or directory");
}

}  // namespace
}  // namespace pellakin::desktop::voice
