#include "engine/src/sandbox/exec/object_names.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "base/core/hex.hpp"
#include "base/crypto/sha1.hpp"
#include "base/crypto/sha256.hpp"
#include "base/fs/fd.hpp"
#include "base/fs/write_all.hpp"
#include "engine/src/sandbox/exec/caller_paths.hpp"

namespace pellakin::sandbox_exec {

namespace {

// The digest of what is fed to it, of the kind the name's length says.
class NameDigest {
 public:
  explicit NameDigest(std::size_t digits) {
    // The digests are built in: no configuration file is read, and no module loaded, by a
    // program that answers a run's calls.
    static const bool plain = OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1;
    (void)plain;
    if (digits == 64) sha256_.emplace();
    else sha1_.emplace();
  }
  void update(std::string_view bytes) {
    if (sha256_) sha256_->update(bytes);
    else sha1_->update(bytes);
  }
  std::string finish_hex() && {
    if (sha256_) return hex_lower(crypto::digest_bytes(std::move(*sha256_).finish()));
    return std::move(*sha1_).finish_hex();
  }

 private:
  std::optional<crypto::Sha1> sha1_;
  std::optional<crypto::Sha256> sha256_;
};

// Inflates a loose object's zlib stream piece by piece into the digest; git takes nothing after
// the stream's end, and neither does this.
class Inflated {
 public:
  explicit Inflated(NameDigest& digest) : digest_(digest) { ok_ = ::inflateInit(&stream_) == Z_OK; }
  ~Inflated() {
    if (ok_) ::inflateEnd(&stream_);
  }
  Inflated(const Inflated&) = delete;
  Inflated& operator=(const Inflated&) = delete;
  bool feed(const char* data, std::size_t size) {
    if (!ok_ || (ended_ && size > 0)) return false;
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    stream_.avail_in = static_cast<uInt>(size);
    while (stream_.avail_in > 0 && !ended_) {
      char out[1 << 16];
      stream_.next_out = reinterpret_cast<Bytef*>(out);
      stream_.avail_out = sizeof out;
      const int r = ::inflate(&stream_, Z_NO_FLUSH);
      if (r != Z_OK && r != Z_STREAM_END) return false;
      digest_.update(std::string_view(out, sizeof out - stream_.avail_out));
      ended_ = r == Z_STREAM_END;
      if (ended_ && stream_.avail_in > 0) return false;
    }
    return true;
  }
  bool ended() const { return ended_; }

 private:
  NameDigest& digest_;
  z_stream stream_{};
  bool ok_ = false;
  bool ended_ = false;
};

// Reads `from` whole from its start, each piece handed to `take`: 0, the errno of a failed read,
// or the first answer of `take` that is not 0.
template <typename Take>
int read_pieces(int from, Take take) {
  char buf[1 << 16];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(from, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    at += n;
    if (const int r = take(std::string_view(buf, static_cast<std::size_t>(n)))) return r;
  }
}

// The errno of a failed write, EIO where it set none.
int write_error() { return errno ? errno : EIO; }

// Reads `from` whole into the digest (and `copy`, unless -1): 0, EPERM where it is not the
// object `id`, or the errno.
int read_checked(int from, int copy, std::string_view id, ObjectStore store) {
  NameDigest digest(id.size());
  std::optional<Inflated> inflated;
  if (store == ObjectStore::loose) inflated.emplace(digest);
  const int read = read_pieces(from, [&](std::string_view piece) {
    if (inflated ? !inflated->feed(piece.data(), piece.size()) : (digest.update(piece), false)) return EPERM;
    if (copy >= 0 && !fs::write_all(copy, piece)) return write_error();
    return 0;
  });
  if (read != 0) return read;
  if (inflated && !inflated->ended()) return EPERM;
  return std::move(digest).finish_hex() == id ? 0 : EPERM;
}

int open_to_read(int source) {
  return ::open(("/proc/self/fd/" + std::to_string(source)).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
}

// A read lease is refused while any descriptor may write the file; `reading` is one of our own
// read-only opens of it.
bool open_for_writing(int reading) {
  if (::fcntl(reading, F_SETLEASE, F_RDLCK) != 0) return true;
  (void)::fcntl(reading, F_SETLEASE, F_UNLCK);
  return false;
}

}  // namespace

ObjectCheck check_object(int source, std::string_view id, ObjectStore store) {
  UniqueFd from(open_to_read(source));
  struct stat st {};
  if (!from || ::fstat(from.get(), &st) != 0 || !S_ISREG(st.st_mode)) return ObjectCheck::not_object;
  if (open_for_writing(from.get())) return ObjectCheck::written;
  return read_checked(from.get(), -1, id, store) == 0 ? ObjectCheck::object : ObjectCheck::not_object;
}

bool still_written(int source) {
  UniqueFd from(open_to_read(source));
  return !from || open_for_writing(from.get());
}

int unnamed_copy(int source, int folder) {
  UniqueFd from(open_to_read(source));
  if (!from) return -errno;
  UniqueFd copy(::openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (!copy) return -errno;
  const int read = read_pieces(from.get(), [&](std::string_view piece) {
    return fs::write_all(copy.get(), piece) ? 0 : write_error();
  });
  if (read != 0) return -read;
  return copy.release();
}

int pack_check_limit_ms(off_t size) {
  // git's time goes by what the objects inflate to, not the pack's size: a 50 MB pack of random
  // blobs took 191 ms here, an 18.6 MB one of 3000 versions of a 4 MB file (deltas of a few bytes)
  // 20 s on one core. 16 KB a second is fifty times slower than that one.
  constexpr int64_t kSlowestBytesPerMs = 16;
  static const int64_t floor = [] {
    constexpr int64_t kFloorMs = 20'000;
    const char* set = std::getenv("PK_SANDBOX_PACK_CHECK_FLOOR_MS");
    const int64_t asked = set ? std::strtoll(set, nullptr, 10) : 0;
    return asked > 0 && asked < kFloorMs ? asked : kFloorMs;
  }();
  return static_cast<int>(std::min<int64_t>(std::max<int64_t>(floor, size / kSlowestBytesPerMs), INT_MAX));
}

namespace {

// The child's wait status once it ends within `limit_ms`; nothing, the child killed, where it
// does not. Without a pidfd (a kernel before 5.3) the wait is not bounded.
std::optional<int> wait_within(pid_t child, int limit_ms) {
  int status = 0;
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
  if (pidfd) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd ended{pidfd.get(), POLLIN, 0};
      const int r = left.count() > 0 ? ::poll(&ended, 1, static_cast<int>(left.count())) : 0;
      if (r > 0 || (r < 0 && errno != EINTR)) break;
      if (r == 0) {
        (void)::kill(child, SIGKILL);
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        return std::nullopt;
      }
    }
  }
  while (::waitpid(child, &status, 0) < 0)
    if (errno != EINTR) return W_EXITCODE(127, 0);
  return status;
}

}  // namespace

PackCheck check_pack_index(int pack, int index, std::size_t digits, int folder) {
  // git takes the index by a name ending in ".idx" beside a ".pack": two links to the descriptors
  // the indexing program is given, in a folder of this call's own. Made in the run's own /tmp,
  // which no other run sees (this run's calls wait meanwhile), or else in `folder`, where the pack
  // is to be named, as every other place may be read-only.
  UniqueFd base(::open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::string made = "/proc/self/fd/" + std::to_string(base.get()) + "/.pk-pack-check-XXXXXX";
  if (!base || !::mkdtemp(made.data())) {
    base.reset(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
    made = "/proc/self/fd/" + std::to_string(base.get()) + "/.pk-pack-check-XXXXXX";
    if (!base || !::mkdtemp(made.data())) return PackCheck::differs;
  }
  const std::string own = made.substr(made.rfind('/') + 1);
  UniqueFd check(::openat(base.get(), own.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  bool ok = check && ::symlinkat("/proc/self/fd/3", check.get(), "c.pack") == 0 &&
            ::symlinkat("/proc/self/fd/4", check.get(), "c.idx") == 0;
  const pid_t child = ok ? ::fork() : -1;
  if (child == 0) {
    (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
    give_up_caller_reach();
    const int none = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const int kept_pack = ::fcntl(pack, F_DUPFD_CLOEXEC, 10), kept_index = ::fcntl(index, F_DUPFD_CLOEXEC, 10);
    const int kept_check = ::fcntl(check.get(), F_DUPFD_CLOEXEC, 10);
    if (none < 0 || kept_pack < 0 || kept_index < 0 || kept_check < 0 || ::dup2(none, 0) < 0 || ::dup2(none, 1) < 0 ||
        ::dup2(none, 2) < 0 || ::dup2(kept_pack, 3) < 0 || ::dup2(kept_index, 4) < 0 || ::dup2(kept_check, 5) < 0 ||
        ::chdir("/") != 0)
      ::_exit(127);
    (void)::close_range(6, ~0u, 0);
    const std::string format = digits == 64 ? "--object-format=sha256" : "--object-format=sha1";
    const char* argv[] = {"git", "index-pack", format.c_str(), "--verify", "--no-rev-index", "-o",
                          "/proc/self/fd/5/c.idx", "/proc/self/fd/5/c.pack", nullptr};
    // Nothing of the caller's: no configuration of the system's or the user's, no repository,
    // none of the environment's settings, the system's own programs.
    const char* envp[] = {"PATH=/usr/bin:/bin", "GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null",
                          "HOME=/nonexistent", "GIT_CEILING_DIRECTORIES=/", "LC_ALL=C", nullptr};
    ::execve("/usr/bin/git", const_cast<char* const*>(argv), const_cast<char* const*>(envp));
    ::_exit(127);
  }
  std::optional<int> status = W_EXITCODE(127, 0);
  if (child > 0) {
    struct stat st {};
    status = wait_within(child, pack_check_limit_ms(::fstat(pack, &st) == 0 ? st.st_size : 0));
  }
  if (check) {
    ::unlinkat(check.get(), "c.pack", 0);
    ::unlinkat(check.get(), "c.idx", 0);
  }
  ::unlinkat(base.get(), own.c_str(), AT_REMOVEDIR);
  if (!status) return PackCheck::too_long;
  return WIFEXITED(*status) && WEXITSTATUS(*status) == 0 ? PackCheck::matches : PackCheck::differs;
}

bool named_by_pack_checksum(int source, std::string_view hash, bool index) {
  UniqueFd from(open_to_read(source));
  struct stat st {};
  const std::size_t size = hash.size() / 2;
  if (!from || ::fstat(from.get(), &st) != 0 || st.st_size < static_cast<off_t>(2 * size)) return false;
  char tail[32];
  if (size > sizeof tail) return false;
  const off_t at = st.st_size - static_cast<off_t>(index ? 2 * size : size);
  if (::pread(from.get(), tail, size, at) != static_cast<ssize_t>(size)) return false;
  return hex_lower(std::string_view(tail, size)) == hash;
}

bool holds_pack_checksum(int source, std::string_view hash) {
  UniqueFd from(open_to_read(source));
  struct stat st {};
  const off_t trailer = static_cast<off_t>(hash.size() / 2);
  if (!from || ::fstat(from.get(), &st) != 0 || st.st_size < trailer) return false;
  NameDigest digest(hash.size());
  const off_t end = st.st_size - trailer;
  off_t at = 0;
  const int read = read_pieces(from.get(), [&](std::string_view piece) {
    const off_t left = std::max<off_t>(end - at, 0);
    digest.update(piece.substr(0, static_cast<std::size_t>(std::min<off_t>(left, static_cast<off_t>(piece.size())))));
    at += static_cast<off_t>(piece.size());
    return 0;
  });
  return read == 0 && at == st.st_size && std::move(digest).finish_hex() == hash;
}

int checked_object_copy(int source, int folder, std::string_view id, ObjectStore store) {
  UniqueFd from(open_to_read(source));
  if (!from) return -errno;
  struct stat st {};
  if (::fstat(from.get(), &st) != 0) return -errno;
  if (!S_ISREG(st.st_mode)) return -EPERM;
  UniqueFd copy(::openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (!copy) return -errno;
  if (int e = read_checked(from.get(), copy.get(), id, store)) return -e;
  return copy.release();
}

bool hold_the_same_bytes(int a, int b) {
  struct stat sa {}, sb {};
  if (::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0 || !S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode) ||
      sa.st_size != sb.st_size || (sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino))
    return false;
  char x[1 << 16], y[1 << 16];
  for (off_t at = 0; at < sa.st_size;) {
    const ssize_t n = ::pread(a, x, sizeof x, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    for (ssize_t got = 0; got < n;) {
      const ssize_t m = ::pread(b, y + got, static_cast<std::size_t>(n - got), at + got);
      if (m < 0 && errno == EINTR) continue;
      if (m <= 0) return false;
      got += m;
    }
    if (std::memcmp(x, y, static_cast<std::size_t>(n)) != 0) return false;
    at += n;
  }
  return true;
}

}  // namespace pellakin::sandbox_exec
