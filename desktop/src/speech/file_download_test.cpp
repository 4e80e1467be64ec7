// A model's files fetched from a hub on 127.0.0.1: resumed, restarted, refused and checked.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <fmt/format.h>

#include "base/fs/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "desktop/src/speech/file_download.hpp"
#include "desktop/src/speech/model_files.hpp"
#include "desktop/testing/fake_model_hub.hpp"

namespace pellakin::desktop::speech {
namespace {

namespace sfs = std::filesystem;
using desktop::testing::FakeModelHub;
using desktop::testing::FakeRequest;
using desktop::testing::FakeService;

unsigned mode_of(const sfs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Not a repeated pattern: a partial that is cut or shifted cannot pass its digest by chance.
std::string model_bytes(std::size_t n) {
  std::string out(n, '\0');
  uint32_t x = 12345;
  for (auto& c : out) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 16);
  }
  return out;
}

class ModelFilesDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    body = model_bytes(4'000'000);
    hub.bodies = {{"model.onnx", body}};
    job.folder = models_dir(data.path(), "pyannote-segmentation-3-0");
    // The digest as sha256sum gives it for these bytes, not worked out by the code under test.
    job.files = {{DigestKind::sha256, "13eff4e313576e710807b2c2462c4daf853eb1964fd2d587eb0f241a39a71540", "model.onnx", hub.service.url() + "/r/resolve/main/model.onnx",
                  body.size()}};
    job.stall_limit = std::chrono::seconds(30);
  }
  sfs::path part() const { return job.folder / "model.onnx.part"; }
  sfs::path final_file() const { return job.folder / "model.onnx"; }
  const FakeRequest& last() { return requests_.emplace_back(hub.service.requests().back()); }
  std::size_t request_count() { return hub.service.requests().size(); }
  void put_part(const std::string& bytes) {
    fs::create_dirs(job.folder).value();
    fs::write_file_atomic(part(), bytes).value();
  }

  pellakin::testing::TempDir data;
  std::string body;
  FakeModelHub hub;
  ModelDownload job;
  std::vector<FakeRequest> requests_;
};

TEST_F(ModelFilesDownload, ResumesFromThePartialRestartsOnAWholeAnswerAndTrustsACheckedFile) {
  // A partial of three million good bytes: only the rest is asked for.
  put_part(body.substr(0, 3'000'000));
  ASSERT_EQ(download_model_files(job), Status{});
  EXPECT_NE(last().head.find("Range: bytes=3000000-"), std::string::npos) << requests_.back().head;
  EXPECT_EQ(fs::read_file(final_file()).value(), body);
  EXPECT_FALSE(sfs::exists(part()));
  EXPECT_EQ(mode_of(job.folder), 0700u);
  EXPECT_EQ(mode_of(final_file()), 0600u);

  // A finished file that passes its digest is done: no request. One of the right size with other
  // bytes is fetched again.
  const auto before = request_count();
  ASSERT_EQ(download_model_files(job), Status{});
  EXPECT_EQ(request_count(), before);
  fs::write_file_atomic(final_file(), std::string(body.size(), 'z')).value();
  ASSERT_EQ(download_model_files(job), Status{});
  EXPECT_EQ(request_count(), before + 1);
  EXPECT_EQ(fs::read_file(final_file()).value(), body);

  // A hub that ignores the range sends the whole file: the partial starts over.
  sfs::remove(final_file());
  put_part(std::string(1000, 'j'));
  hub.special = [this](const FakeRequest&) { return FakeService::answer(200, "application/octet-stream", body); };
  ASSERT_EQ(download_model_files(job), Status{});
  EXPECT_NE(last().head.find("Range: bytes=1000-"), std::string::npos);
  EXPECT_EQ(fs::read_file(final_file()).value(), body);
  hub.special = nullptr;

  // A partial longer than the file goes; the next request has no range.
  sfs::remove(final_file());
  put_part(body + "x");
  ASSERT_EQ(download_model_files(job), Status{});
  EXPECT_EQ(last().head.find("Range:"), std::string::npos);
  EXPECT_EQ(fs::read_file(final_file()).value(), body);

  // A whole partial with the right digest is finished without asking; a wrong one starts over.
  sfs::remove(final_file());
  put_part(body);
  const auto quiet = request_count();
  ASSERT_EQ(download_model_files(job), Status{});
  EXPECT_EQ(request_count(), quiet);
  sfs::remove(final_file());
  put_part(std::string(body.size(), 'w'));
  ASSERT_EQ(download_model_files(job), Status{});
  EXPECT_EQ(request_count(), quiet + 1);
  EXPECT_EQ(last().head.find("Range:"), std::string::npos);
  EXPECT_EQ(fs::read_file(final_file()).value(), body);
}

TEST_F(ModelFilesDownload, RefusalsSayWhatStaysAndNothingPastTheSizeIsWritten) {
  // The hub cannot continue the partial.
  put_part(body.substr(0, 3'000'000));
  hub.special = [](const FakeRequest&) { return FakeService::answer(416, "text/plain", ""); };
  EXPECT_EQ(download_model_files(job).error(), "The partial download was invalid and was removed. Try again.");
  EXPECT_FALSE(sfs::exists(part()));

  // A short body: what came stays for the next call, private.
  hub.special = [this](const FakeRequest&) {
    return FakeService::answer(200, "application/octet-stream", body.substr(0, 1234));
  };
  EXPECT_EQ(download_model_files(job).error(), "model.onnx is 1234 bytes, expected 4000000. Try again to resume.");
  EXPECT_EQ(sfs::file_size(part()), 1234u);
  EXPECT_EQ(mode_of(part()), 0600u);

  // A body longer than the file stops at the block that would pass the size; the partial goes.
  hub.special = [this](const FakeRequest&) {
    return FakeService::answer(206, "application/octet-stream", body.substr(1234) + std::string(3'000'000, 'x'),
                               fmt::format("Content-Range: bytes 1234-{}/{}\r\n", body.size() + 2'999'999,
                                           body.size() + 3'000'000));
  };
  EXPECT_EQ(download_model_files(job).error(), "model.onnx is larger than expected and was removed. Try again.");
  EXPECT_FALSE(sfs::exists(part()));
  EXPECT_FALSE(sfs::exists(final_file()));

  // The whole size with other bytes: removed.
  sfs::remove(part());
  hub.special = [this](const FakeRequest&) {
    return FakeService::answer(200, "application/octet-stream", std::string(body.size(), 'q'));
  };
  EXPECT_EQ(download_model_files(job).error(), "model.onnx failed its integrity check and was removed.");
  EXPECT_FALSE(sfs::exists(part()));
  EXPECT_FALSE(sfs::exists(final_file()));

  // Stalled after a few bytes: they stay.
  hub.special = [](const FakeRequest&) {
    return FakeService::then_silent("HTTP/1.1 200 OK\r\nContent-Length: 4000000\r\n\r\nabcd");
  };
  job.stall_limit = std::chrono::seconds(1);
  EXPECT_EQ(download_model_files(job).error(), "The download stalled. Try again to resume.");
  EXPECT_EQ(fs::read_file(part()).value(), "abcd");

  // The caller's overall limit is its own failure, and the partial still stays.
  job.stall_limit = std::chrono::seconds(60);
  job.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  EXPECT_EQ(download_model_files(job).error(), kDownloadTimedOut);
  EXPECT_EQ(fs::read_file(part()).value(), "abcd");

  // No pinned digest: nothing is asked for.
  job.deadline.reset();
  job.files[0].digest.clear();
  const auto before = request_count();
  EXPECT_EQ(download_model_files(job).error(), "model.onnx cannot be checked yet.");
  EXPECT_EQ(request_count(), before);
}

// The default model's files as a user's download asks for them: from the one commit they are
// pinned to, each checked against its published digest. Its real files are not fetched here: the
// stand-in hub serves a tokens.txt of the real size with other bytes (refused), then one whose
// digest the test pins in place of the published one (accepted).
TEST(ParakeetDownload, AsksForThePinnedCommitAndKeepsOnlyTheBytesItsDigestNames) {
  pellakin::testing::TempDir data;
  FakeModelHub hub;
  speech::set_model_hub_override(hub.service.url());
  auto files = speech_model_files(*find_speech_model("parakeet-v3-int8"));
  speech::set_model_hub_override("");
  ASSERT_EQ(files.size(), 4u);
  const auto& tokens = files[3];
  ASSERT_EQ(tokens.name, "tokens.txt");
  EXPECT_EQ(tokens.url, hub.service.url() +
                            "/csukuangfj/sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8/resolve/"
                            "2bda32ec70b097a55adaa07d9a7173915b43cc78/tokens.txt");
  for (const auto& f : files) EXPECT_EQ(f.kind, DigestKind::sha256) << f.name;
  EXPECT_EQ(tokens.digest, "d58544679ea4bc6ac563d1f545eb7d474bd6cfa467f0a6e2c1dc1c7d37e3c35d");

  const std::string stand_in = model_bytes(tokens.size);
  hub.bodies = {{"tokens.txt", stand_in}};
  ModelDownload job;
  job.folder = models_dir(data.path(), "parakeet-v3-int8");
  job.files = {tokens};
  job.stall_limit = std::chrono::seconds(30);
  EXPECT_EQ(download_model_files(job).error(), "tokens.txt failed its integrity check and was removed.");
  EXPECT_FALSE(sfs::exists(job.folder / "tokens.txt"));
  ASSERT_FALSE(hub.service.requests().empty());
  EXPECT_EQ(hub.service.requests().back().target,
            "/csukuangfj/sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8/resolve/2bda32ec70b097a55adaa07d9a7173915b43cc78/tokens.txt");

  job.files[0].digest = "0c77f3712be94f739a8a0c8d4e2b143c8e7f9c5884a5bb0afc2ea1d94e1d8cde";  // sha256sum of stand_in
  ASSERT_EQ(download_model_files(job), Status{});
  EXPECT_EQ(fs::read_file(job.folder / "tokens.txt").value(), stand_in);
}

TEST(PrivateFolders, MadeWithTheirParentsAndKeptPrivate) {
  pellakin::testing::TempDir tmp;
  auto folder = tmp.path() / "voices" / "en";
  ASSERT_TRUE(create_private_dir(folder));
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::chmod(folder.c_str(), 0755);
  ASSERT_TRUE(create_private_dir(folder));
  ::stat(folder.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::ofstream(tmp.path() / "file") << "x";
  EXPECT_FALSE(create_private_dir(tmp.path() / "file" / "sub"));
}

}  // namespace
}  // namespace pellakin::desktop::speech
