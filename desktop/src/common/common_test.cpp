#include <gtest/gtest.h>
#include <sched.h>

#include <cmath>
#include <fstream>
#include <set>

#include "base/crypto/sha256.hpp"
#include "base/process/process.hpp"
#include "base/testing/temp_dir.hpp"
#include "desktop/src/common/disk_files.hpp"
#include "desktop/src/common/replaceable_maker.hpp"
#include "desktop/src/common/scan_roots.hpp"
#include "desktop/src/common/site_host.hpp"
#include "desktop/src/common/thread_count.hpp"
#include "desktop/src/common/timed_segments.hpp"

namespace pellakin::desktop::common {
namespace {

uint64_t df_available(const std::filesystem::path& path) {
  process::Command df("df");
  df.arg("-B1").arg("--output=avail").arg(path.string());
  auto r = process::run(std::move(df));
  EXPECT_TRUE(r && r->status.success());
  auto text = r ? r->out : std::string();
  auto line = text.substr(text.find('\n') + 1);
  return std::stoull(line);
}

TEST(DiskFiles, FreeSpaceOfTheNearestExistingFolder) {
  pellakin::testing::TempDir dir;
  // The counts move while others write to the disk; a whole-volume figure within 64 MiB is it.
  const auto near = [](uint64_t a, uint64_t b) { return (a > b ? a - b : b - a) < (64u << 20); };
  EXPECT_TRUE(near(free_disk_bytes(dir / "not/made/yet"), df_available(dir.path())));
  EXPECT_TRUE(near(free_disk_bytes("/no-such-folder-here/x/y"), df_available("/")));
  EXPECT_EQ(free_disk_bytes("x/y-that-does-not-exist"), 0u);
  EXPECT_EQ(free_disk_bytes(std::string("/tmp\0x", 6)), 0u);
}

TEST(DiskFiles, DigestOfWholeFilesAndRestoredBytes) {
  pellakin::testing::TempDir dir;
  std::string big(3 * (1 << 20) + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 251);
  auto file = dir.write("big.bin", big);
  EXPECT_EQ(sha256_file_hex(file).value(), crypto::sha256_hex(big));
  EXPECT_EQ(sha256_file_hex(dir.write("empty", "")).value(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_file_hex(dir / "missing").error(), "No such file or directory");
  EXPECT_EQ(sha256_file_hex(dir.path()).error(), "Is a directory");

  dir.write("restore/part-0000.mp4", std::string(150, 'x'));
  dir.write("restore/part-0002.mp4", std::string(40, 'x'));
  std::filesystem::create_directories(dir / "restore/part-0003.mp4");
  EXPECT_EQ(restored_bytes(dir / "restore", {{100, 0}, {70, 1}, {50, 2}, {10, 3}}), 140u);
}

TEST(DiskFiles, EntryNamesAreReadAsUtf8OrLossily) {
  pellakin::testing::TempDir dir;
  dir.write("only/caf\xff", "");
  std::filesystem::directory_iterator listing(dir / "only");
  EXPECT_EQ(entry_name_text(*listing), std::nullopt);
  EXPECT_EQ(first_entry_name(listing), "caf\xEF\xBF\xBD");
  EXPECT_EQ(first_entry_name(listing), std::nullopt);
  dir.write("two/a", "");
  dir.write("two/b", "");
  std::filesystem::directory_iterator two(dir / "two");
  std::set<std::string> seen;
  while (auto name = first_entry_name(two)) seen.insert(*name);
  EXPECT_EQ(seen, (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(entry_name_text(std::filesystem::directory_entry(dir / "two/a")), "a");
}

TEST(SiteHost, AcceptsOneHostOrAWildcardOfOne) {
  using P = HostProblem;
  const std::string long_name = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                                std::string(61, 'd') + ".e";  // 255 bytes
  const struct {
    std::string in;
    std::variant<std::string, HostProblem> out;
  } cases[] = {
      {" Example.COM ", std::string("example.com")},
      {"*.example.com", std::string("*.example.com")},
      {"", P::empty},
      {"  ", P::empty},
      {"https://example.com", P::scheme},
      {"example.com/x", P::path},
      {"example.com?q", P::path},
      {"a\\b.com", P::path},
      {"[::1]", P::address},
      {"example.com:8080", P::port},
      {"fe80::1", P::address},
      {"10.0.0.1", P::address},
      {"a.0x1f", P::address},
      {"localhost", P::single_label},
      {"*.com", P::wildcard},
      {"a.*.com", P::wildcard},
      {"a..b", P::bad_label},
      {"-a.com", P::bad_label},
      {"a-.com", P::bad_label},
      {"example.com.", P::bad_label},
      {"ex_ample.com", P::bad_label},
      {"caf\xC3\xA9.fr", P::bad_label},
      {std::string(64, 'a') + ".com", P::bad_label},
      {long_name.substr(2), std::string(long_name.substr(2))},  // 253 bytes
      {long_name.substr(1), P::too_long},                       // 254 bytes
  };
  for (const auto& c : cases) EXPECT_EQ(check_site_host(c.in), c.out) << c.in;
}

TEST(ScanRoots, HomeAndDocumentsWithConsent) {
  const struct {
    const char* root;
    const char* home;
    bool consent, allowed;
  } cases[] = {
      {"/Users/me/Documents/code", "/Users/me", false, false},
      {"/Users/me/Documents/code", "/Users/me/", true, true},
      {"/Users/me/./src/../src", "/Users/me", false, true},
      {"/Users/me/Documents2", "/Users/me", false, true},
      {"/opt/src", "/Users/me", true, false},
      {"/Users/me/../other", "/Users/me", true, false},
      {"/Documents/x", "/", false, false},
      {"/srv", "/", false, true},
  };
  for (const auto& c : cases) EXPECT_EQ(scan_root_allowed(c.root, c.home, c.consent), c.allowed) << c.root;
}

TEST(TimedSegments, WholeMillisecondsAndSkips) {
  const TimedSegment segments[] = {
      {1.2f, 1.2004f, 0},   // rounds to 1200 at both ends
      {2.0f, 1.0f, 1},      // backwards
      {0.5f, 1.0f, -1},     // no label
      {NAN, 0.25f, 2},      // a NaN start is not below its end
      {-3.0f, 0.0015f, 3},  // clamped start; 1.5 ms rounds away from zero
      {1e30f, INFINITY, 4}, // saturates at both ends: same value, skipped
  };
  std::span<const TimedSegment> rest(segments);
  EXPECT_EQ(next_timed_segment(rest), (SegmentMs{0, 2, 3}));
  EXPECT_EQ(next_timed_segment(rest), std::nullopt);
  EXPECT_TRUE(rest.empty());
}

TEST(ThreadCount, ProcessorsThisProcessMayUseAtMostFour) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  const unsigned available = static_cast<unsigned>(CPU_COUNT(&set));
  EXPECT_EQ(voice_thread_count(), std::min(available, 4u));
  // One processor allowed: one thread.
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(voice_thread_count(), 1u);
  ASSERT_EQ(::sched_setaffinity(0, sizeof set, &set), 0);
}

Result<std::unique_ptr<std::string>> product_worker() { return std::make_unique<std::string>("product"); }

TEST(ReplaceableMaker, AnInstalledMakerReplacesTheProductsUntilAnEmptyOneIsSet) {
  ReplaceableMaker<std::string> maker(product_worker);
  auto made = [&] {
    auto w = maker.make();
    return w ? **w : "error: " + w.error();
  };
  EXPECT_EQ(made(), "product");
  maker.set([] { return Result<std::unique_ptr<std::string>>(std::make_unique<std::string>("scripted")); });
  EXPECT_EQ(made(), "scripted");
  maker.set([] { return Result<std::unique_ptr<std::string>>(std::unexpected(std::string("no model"))); });
  EXPECT_EQ(made(), "error: no model");
  maker.set({});
  EXPECT_EQ(made(), "product");
}

}  // namespace
}  // namespace pellakin::desktop::common
