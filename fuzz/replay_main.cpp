// The test build's short fuzz run: every seed of a target's corpus, then random mutations of the
// seeds for a while, all through the same entry libFuzzer calls. There is no coverage guidance;
// it catches a reader that fails at once on inputs near its fixtures, under the test build's own
// sanitizers, without a second compiler. An input that stops the process is written to
// `crash-<target>` in the working folder first.
//
//   fuzz_replay <target> <corpus folder> [--seconds S] [--runs N] [--seed X]
//   fuzz_replay <target> --input FILE      (runs one saved input)
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace pellakin::fuzzing {
namespace {

std::map<std::string, FuzzEntry>& replay_targets() {
  static std::map<std::string, FuzzEntry> targets;
  return targets;
}

// The input being run, for the handlers that save it when the process stops.
const uint8_t* replay_current_data = nullptr;
size_t replay_current_size = 0;
char replay_crash_path[256] = "crash-input";

// Only async-signal-safe calls: it runs from a signal handler too.
void replay_save_current() {
  if (replay_current_data == nullptr) return;
  int fd = ::open(replay_crash_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  for (size_t done = 0; done < replay_current_size;) {
    ssize_t n = ::write(fd, replay_current_data + done, replay_current_size - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  const char note[] = "fuzz_replay: the failing input is saved in ";
  (void)!::write(2, note, sizeof note - 1);
  (void)!::write(2, replay_crash_path, std::strlen(replay_crash_path));
  (void)!::write(2, "\n", 1);
  replay_current_data = nullptr;
}

void replay_on_signal(int sig) {
  replay_save_current();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

#if defined(__SANITIZE_ADDRESS__)
void replay_on_sanitizer_death() { replay_save_current(); }
#endif

void replay_run_one(FuzzEntry entry, const std::vector<uint8_t>& input) {
  // A copy of exactly the input's size, so a read past its end is caught.
  std::unique_ptr<uint8_t[]> copy(new uint8_t[std::max<size_t>(input.size(), 1)]);
  std::copy(input.begin(), input.end(), copy.get());
  replay_current_data = copy.get();
  replay_current_size = input.size();
  entry(input.empty() ? nullptr : copy.get(), input.size());
  replay_current_data = nullptr;
}

std::vector<uint8_t> replay_read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One of libFuzzer's plain mutations, chosen at random; pieces of other seeds are spliced in so
// that the tokens the fixtures hold turn up in new places.
class ReplayMutator {
 public:
  ReplayMutator(const std::vector<std::vector<uint8_t>>& seeds, uint64_t seed, size_t max_len)
      : seeds_(seeds), rng_(seed), max_len_(max_len) {}

  std::vector<uint8_t> next() {
    std::vector<uint8_t> out = seeds_.empty() ? std::vector<uint8_t>{} : seeds_[below(seeds_.size())];
    for (size_t n = 1 + below(4); n > 0; --n) mutate(out);
    if (out.size() > max_len_) out.resize(max_len_);
    return out;
  }

 private:
  size_t below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(rng_() % n); }

  uint8_t any_byte() {
    static constexpr uint8_t kSpecial[] = {0, 1, 0x7f, 0x80, 0xff, '\n', '\r', '"', '\\', '{', '}', '[', ']', ':',
                                           ',', ' ', '0', '9', '-', '.', 'e', '%', '/', ';', '=', '&', 0xc3, 0xe2};
    return below(2) ? kSpecial[below(sizeof kSpecial)] : static_cast<uint8_t>(rng_());
  }

  void mutate(std::vector<uint8_t>& v) {
    switch (below(7)) {
      case 0:  // flip a bit
        if (!v.empty()) v[below(v.size())] ^= static_cast<uint8_t>(1u << below(8));
        break;
      case 1:  // replace a byte
        if (!v.empty()) v[below(v.size())] = any_byte();
        break;
      case 2:  // insert bytes
        v.insert(v.begin() + static_cast<std::ptrdiff_t>(below(v.size() + 1)), 1 + below(4), any_byte());
        break;
      case 3: {  // erase a range
        if (v.empty()) break;
        size_t at = below(v.size());
        size_t len = 1 + below(std::min<size_t>(v.size() - at, 16));
        v.erase(v.begin() + static_cast<std::ptrdiff_t>(at), v.begin() + static_cast<std::ptrdiff_t>(at + len));
        break;
      }
      case 4: {  // repeat a range in place
        if (v.empty()) break;
        size_t at = below(v.size());
        size_t len = 1 + below(std::min<size_t>(v.size() - at, 32));
        std::vector<uint8_t> piece(v.begin() + static_cast<std::ptrdiff_t>(at),
                                   v.begin() + static_cast<std::ptrdiff_t>(at + len));
        v.insert(v.begin() + static_cast<std::ptrdiff_t>(below(v.size() + 1)), piece.begin(), piece.end());
        break;
      }
      case 5: {  // splice in a piece of another seed
        if (seeds_.empty()) break;
        const auto& other = seeds_[below(seeds_.size())];
        if (other.empty()) break;
        size_t at = below(other.size());
        size_t len = 1 + below(std::min<size_t>(other.size() - at, 64));
        v.insert(v.begin() + static_cast<std::ptrdiff_t>(below(v.size() + 1)),
                 other.begin() + static_cast<std::ptrdiff_t>(at), other.begin() + static_cast<std::ptrdiff_t>(at + len));
        break;
      }
      default:  // cut the end off
        if (!v.empty()) v.resize(below(v.size()));
        break;
    }
  }

  const std::vector<std::vector<uint8_t>>& seeds_;
  std::mt19937_64 rng_;
  size_t max_len_;
};

int replay_usage() {
  std::fprintf(stderr, "usage: fuzz_replay <target> <corpus folder> [--seconds S] [--runs N] [--seed X]\n"
                       "       fuzz_replay <target> --input FILE\ntargets:");
  for (const auto& [name, entry] : replay_targets()) std::fprintf(stderr, " %s", name.c_str());
  std::fprintf(stderr, "\n");
  return 2;
}

int replay_main(int argc, char** argv) {
  if (argc < 3) return replay_usage();
  const std::string name = argv[1];
  auto found = replay_targets().find(name);
  if (found == replay_targets().end()) return replay_usage();
  const FuzzEntry entry = found->second;

  double seconds = 5;
  uint64_t runs = 1'000'000;
  uint64_t seed = 90;
  std::string corpus;
  std::string single;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    bool has_value = i + 1 < argc;
    if (arg == "--seconds" && has_value) seconds = std::strtod(argv[++i], nullptr);
    else if (arg == "--runs" && has_value) runs = std::strtoull(argv[++i], nullptr, 10);
    else if (arg == "--seed" && has_value) seed = std::strtoull(argv[++i], nullptr, 10);
    else if (arg == "--input" && has_value) single = argv[++i];
    else if (corpus.empty() && !arg.starts_with("--")) corpus = arg;
    else return replay_usage();
  }

  std::snprintf(replay_crash_path, sizeof replay_crash_path, "crash-%s", name.c_str());
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_set_death_callback(replay_on_sanitizer_death);
#endif
  for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) ::signal(sig, replay_on_signal);

  if (!single.empty()) {
    replay_run_one(entry, replay_read_file(single));
    std::printf("%s: ran %s\n", name.c_str(), single.c_str());
    return 0;
  }

  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& item : std::filesystem::directory_iterator(corpus, ec))
    if (item.is_regular_file()) files.push_back(item.path());
  if (ec || files.empty()) {
    std::fprintf(stderr, "fuzz_replay: no seeds in %s\n", corpus.c_str());
    return 2;
  }
  std::sort(files.begin(), files.end());
  std::vector<std::vector<uint8_t>> seeds;
  size_t longest = 0;
  for (const auto& file : files) {
    seeds.push_back(replay_read_file(file));
    longest = std::max(longest, seeds.back().size());
    replay_run_one(entry, seeds.back());
  }

  ReplayMutator mutator(seeds, seed, std::max<size_t>(longest * 2, 256));
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  uint64_t done = 0;
  while (done < runs && std::chrono::steady_clock::now() < until) {
    replay_run_one(entry, mutator.next());
    ++done;
  }
  std::printf("%s: %zu seeds, %llu mutated inputs, no failure\n", name.c_str(), seeds.size(),
              static_cast<unsigned long long>(done));
  return 0;
}
}  // namespace

bool register_fuzz_target(const char* name, FuzzEntry entry) {
  replay_targets()[name] = entry;
  return true;
}
}  // namespace pellakin::fuzzing

int main(int argc, char** argv) { return pellakin::fuzzing::replay_main(argc, argv); }
