#include "desktop/src/speech/file_download.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>

#include "base/fs/files.hpp"
#include "desktop/src/speech/model_files.hpp"

namespace pellakin::desktop::speech {
namespace {

constexpr int kMaxDownloadRedirects = 5;

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

struct OpenPartial {
  int fd = -1;
  ~OpenPartial() {
    if (fd >= 0) ::close(fd);
  }
};

// "bytes START-END/TOTAL" answering a request from `offset`.
bool content_range_starts_at(const std::string& value, uint64_t offset) {
  const std::string prefix = fmt::format("bytes {}-", offset);
  return value.starts_with(prefix);
}

}  // namespace

Status create_private_dir(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return fail(ec.message());
  if (::chmod(path.c_str(), 0700) != 0) return fail(fs::errno_text(errno));
  return {};
}

std::chrono::seconds download_stall_limit() {
  if (const char* text = std::getenv("CORVESSA_DOWNLOAD_STALL_S"); text && *text) {
    char* end = nullptr;
    long n = std::strtol(text, &end, 10);
    if (end && *end == '\0' && n > 0) return std::chrono::seconds(n);
  }
  return std::chrono::seconds(45);
}

Status download_model_file(const FileDownload& job) {
  const ModelFile& file = *job.file;
  const auto partial = job.folder / fmt::format("{}.part", file.name);
  const auto final_path = job.folder / file.name;
  auto progress = [&](uint64_t n) {
    if (job.on_progress) job.on_progress(n);
  };

  uint64_t offset = 0;
  std::error_code ec;
  if (auto length = std::filesystem::file_size(partial, ec); !ec) {
    if (length > file.size) remove_quietly(partial);
    else offset = length;
  }
  Hasher hasher = hasher_new(file.kind, file.size);
  if (offset > 0) {
    auto hashed = hash_file(partial, file.kind, file.size);
    if (!hashed) return failf("Could not read the partial download: {}", hashed.error());
    hasher = std::move(hashed->first);
    offset = hashed->second;
    if (offset == file.size) {
      if (hasher_finish_hex(std::move(hasher)) == file.digest) {
        progress(file.size);
        if (::rename(partial.c_str(), final_path.c_str()) != 0)
          return failf("Could not finish {}: {}", file.name, fs::errno_text(errno));
        remember_sound_file(final_path, file);
        return {};
      }
      remove_quietly(partial);
      hasher = hasher_new(file.kind, file.size);
      offset = 0;
    }
  }

  OpenPartial out;
  uint64_t written = offset;
  bool too_long = false;
  std::optional<std::string> write_error;
  long status = 0;
  http::HttpRequest request;
  request.url = file.url;
  if (offset > 0) request.headers.emplace_back("Range", fmt::format("bytes={}-", offset));
  request.stall_limit = job.stall_limit;
  request.total_timeout = std::chrono::milliseconds(0);
  auto past_deadline = [&] { return job.deadline && std::chrono::steady_clock::now() >= *job.deadline; };
  if (job.deadline) {
    // The caller's limit is checked at every piece; silence near it ends at it.
    if (past_deadline()) return fail(kDownloadTimedOut);
    auto left = std::chrono::ceil<std::chrono::seconds>(*job.deadline - std::chrono::steady_clock::now());
    request.stall_limit = std::min(job.stall_limit, std::max(left, std::chrono::seconds(1)));
  }
  auto cancelled = [&] { return job.cancel && job.cancel->load(); };
  // Heard while the hub is silent too, not only when bytes arrive: a Cancel never waits for
  // the stall limit.
  request.stop_requested = [&] { return cancelled() || past_deadline(); };
  auto redirected = [&] { return status >= 300 && status < 400; };
  request.on_status = [&](long s) {
    status = s;
    if (redirected()) return true;
    if (s == 206) {
      out.fd = ::open(partial.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    } else if (s == 200) {
      written = 0;
      hasher = hasher_new(file.kind, file.size);
      out.fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    } else {
      return false;
    }
    if (out.fd < 0) {
      write_error = fs::errno_text(errno);
      return false;
    }
    ::fchmod(out.fd, 0600);
    progress(written);
    return true;
  };
  request.on_body = [&](std::string_view chunk) {
    if (redirected()) return true;
    if (cancelled() || past_deadline()) return false;
    // A body longer than the file cannot be it: stop before any byte past the size lands.
    if (chunk.size() > file.size - written) {
      too_long = true;
      return false;
    }
    hasher_update(hasher, chunk);
    for (std::size_t at = 0; at < chunk.size();) {
      ssize_t n = ::write(out.fd, chunk.data() + at, chunk.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        write_error = fmt::format("Could not write the model (disk full?): {}", fs::errno_text(errno));
        return false;
      }
      at += static_cast<std::size_t>(n);
    }
    written += chunk.size();
    progress(written);
    return true;
  };

  std::expected<http::HttpResponse, http::HttpFailure> answer;
  for (int hop = 0;; ++hop) {
    answer = job.client->exchange(request);
    if (!answer || answer->status < 300 || answer->status >= 400 || hop == kMaxDownloadRedirects) break;
    // The hub sends files from elsewhere; only to an https address.
    auto location = answer->header("location");
    if (!location.starts_with("https://")) break;
    request.url = location;
    status = 0;
  }
  if (cancelled() && (status != 0 || !answer)) return fail(kDownloadCancelled);
  if (write_error && (status == 200 || status == 206)) return fail(*write_error);
  if (too_long) {
    // Whatever sent it is not the file: resuming from its bytes would only fail again.
    if (out.fd >= 0) ::close(out.fd);
    out.fd = -1;
    remove_quietly(partial);
    return failf("{} is larger than expected and was removed. Try again.", file.name);
  }
  if (!answer) {
    if (past_deadline()) return fail(kDownloadTimedOut);
    if (status == 200 || status == 206) {
      if (answer.error().stalled) return fail("The download stalled. Try again to resume.");
      return failf("Download interrupted: {}. Try again to resume.", answer.error().message);
    }
    if (status == 416) {
      remove_quietly(partial);
      return fail("The partial download was invalid and was removed. Try again.");
    }
    if (status != 0) return failf("Download failed (HTTP {})", status);
    return failf("Download failed: {}", answer.error().message);
  }
  if (status == 0) status = answer->status;
  if (status == 416) {
    remove_quietly(partial);
    return fail("The partial download was invalid and was removed. Try again.");
  }
  if (status != 200 && status != 206) return failf("Download failed (HTTP {})", status);
  if (out.fd < 0) {
    // An empty body: the partial was never opened.
    if (!request.on_status(status)) return fail(write_error.value_or("Could not open the partial download"));
  }
  if (status == 206 && !content_range_starts_at(answer->header("content-range"), offset)) {
    remove_quietly(partial);
    return fail("The partial download was invalid and was removed. Try again.");
  }
  if (::fsync(out.fd) != 0) return fail(fs::errno_text(errno));
  ::close(out.fd);
  out.fd = -1;
  if (written != file.size) return failf("{} is {} bytes, expected {}. Try again to resume.", file.name, written, file.size);
  if (file.digest.empty() || hasher_finish_hex(std::move(hasher)) != file.digest) {
    remove_quietly(partial);
    return failf("{} failed its integrity check and was removed.", file.name);
  }
  if (::rename(partial.c_str(), final_path.c_str()) != 0)
    return failf("Could not finish {}: {}", file.name, fs::errno_text(errno));
  remember_sound_file(final_path, file);
  return {};
}

Result<std::shared_ptr<http::HttpClient>> model_download_client() {
  http::HttpClientSettings settings;
  settings.connect_timeout = std::chrono::seconds(20);
  settings.total_timeout = std::chrono::milliseconds(0);
  settings.user_agent = "corvessa-desktop";
  return http::HttpClient::build(settings);
}

Status download_model_files(const ModelDownload& job) {
  if (auto made = create_private_dir(job.folder); !made) return failf("Could not create the model folder: {}", made.error());
  auto client = model_download_client();
  if (!client) return std::unexpected(client.error());
  uint64_t done_before = 0;
  auto progress = [&](const std::string& name, uint64_t done) {
    if (job.on_progress) job.on_progress(name, done);
  };
  for (const auto& file : job.files) {
    if (model_file_sound(job.folder / file.name, file)) {
      done_before += file.size;
      progress(file.name, done_before);
      continue;
    }
    // Without a pinned digest nothing fetched could be trusted: ask for nothing.
    if (file.digest.empty()) return failf("{} cannot be checked yet.", file.name);
    FileDownload one;
    one.client = client->get();
    one.folder = job.folder;
    one.file = &file;
    one.cancel = job.cancel;
    one.stall_limit = job.stall_limit;
    one.deadline = job.deadline;
    if (job.on_progress) one.on_progress = [&](uint64_t have) { progress(file.name, done_before + have); };
    if (auto fetched = download_model_file(one); !fetched) return fetched;
    done_before += file.size;
  }
  return {};
}

}  // namespace pellakin::desktop::speech
