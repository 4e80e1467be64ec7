// One run of the `veskel` tool, how its failures read, and the text and folder rules every box
// operation shares.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/fs/files.hpp"
#include "base/process/async.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/cloud/veskel_backend.hpp"
#include "engine/src/goals/goal_text.hpp"
#include "engine/src/rt/child_env.hpp"

namespace pellakin::cloud {

rt::Task<Result<VeskelOutcome>> run_veskel(std::chrono::seconds limit, const VeskelBackend& backend,
                                           std::vector<std::string> args) {
  const std::string sub = args.empty() ? std::string() : args.front();
  process::Command command(backend.tool);
  rt::scrub_child_env(command);
  command.args(args);
  process::RunOptions options;
  options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
  auto running = process::run_async(std::move(command), options);
  auto ran = co_await std::move(running);
  if (!ran) {
    // A start failure and a failed wait read alike from here; the start is the usual one.
    co_return failf("Cannot run {}: {}", backend.tool, ran.error());
  }
  if (ran->timed_out) co_return failf("veskel {} timed out after {} s", sub, limit.count());
  VeskelOutcome outcome;
  outcome.out = text::lossy_utf8(ran->out);
  outcome.err = text::lossy_utf8(ran->err);
  if (ran->status.signal == 0) outcome.code = ran->status.code;
  co_return outcome;
}

rt::Task<std::expected<std::string, ToolFailure>> run_veskel_success(std::chrono::seconds limit,
                                                                     const VeskelBackend& backend,
                                                                     std::vector<std::string> args) {
  auto running = run_veskel(limit, backend, std::move(args));
  auto ran = co_await std::move(running);
  if (!ran) co_return std::unexpected(ToolFailure{ran.error(), std::nullopt, std::nullopt});
  if (ran->code && *ran->code == 0) co_return std::move(ran->out);
  co_return std::unexpected(tool_failure_from_output(*ran));
}

ToolFailure tool_failure_from_output(const VeskelOutcome& outcome) {
  ToolFailure failure;
  failure.exit_code = outcome.code;
  if (auto parsed = json::parse(text::trim(outcome.out)); parsed && parsed->is_object()) {
    auto it = parsed->find("error");
    if (it != parsed->end() && it->is_object()) {
      if (auto code = it->find("code"); code != it->end() && code->is_string()) failure.code = code->get<std::string>();
      if (auto message = it->find("message"); message != it->end() && message->is_string()) {
        failure.message = message->get<std::string>();
        return failure;
      }
    }
  }
  failure.message = text::trim(outcome.err).empty() ? text_tail(outcome.out) : text_tail(outcome.err);
  return failure;
}

std::string tool_error_text(const ToolFailure& failure, std::string_view subcommand) {
  if (!failure.exit_code) return failure.message;
  const int32_t exit = *failure.exit_code;
  const std::string code = failure.code.value_or("");
  if (exit == 3 || code == "not_signed_in" || code == "malformed_key" || code == "unauthenticated") {
    return "veskel is not signed in: run veskel login";
  }
  if (code == "not_found" || exit == 4) return fmt::format("veskel {}: not found: {}", subcommand, failure.message);
  if (exit == 5) return fmt::format("veskel plan limit reached: {}", failure.message);
  if (exit == 75) return fmt::format("veskel has no capacity right now (try again later): {}", failure.message);
  return fmt::format("veskel {} failed: {}", subcommand, failure.message);
}

std::string text_tail(std::string_view text) { return goals::keep_last_chars(text::trim(text), 400); }

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

std::string json_text_member(const Json& value, std::string_view key) {
  if (!value.is_object()) return {};
  auto it = value.find(std::string(key));
  if (it == value.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::string box_folder_name(std::string_view box_name) {
  std::string out;
  std::size_t pos = 0;
  while (pos < box_name.size()) {
    const char32_t cp = text::next_code_point(box_name, pos);
    const bool keep = (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') || cp == '-';
    out.push_back(keep ? static_cast<char>(cp) : '_');
  }
  return out.empty() ? std::string("box") : out;
}

namespace {

// Made 0700 when missing; an existing one must be a folder of ours (no link) that nobody else can
// enter, so no other user can plant or read a configuration or a bundle in it.
Status ensure_private_folder(const std::filesystem::path& folder) {
  if (auto made = fs::create_dirs(folder, 0700); !made) {
    return failf("Cannot create {}: {}", folder.string(), made.error());
  }
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return failf("Cannot create {}: {}", folder.string(), fs::errno_text(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return failf("Cannot create {}: it is not a folder of this user", folder.string());
  }
  if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
    return failf("Cannot create {}: {}", folder.string(), fs::errno_text(errno));
  }
  return {};
}

}  // namespace

Result<std::filesystem::path> ensure_box_folder(const std::filesystem::path& state_folder, std::string_view box_name) {
  if (auto ok = ensure_private_folder(state_folder); !ok) return std::unexpected(ok.error());
  auto folder = state_folder / box_folder_name(box_name);
  if (auto ok = ensure_private_folder(folder); !ok) return std::unexpected(ok.error());
  return folder;
}

std::string box_reference(const CloudBox& box) { return box.id.empty() ? box.name : box.id; }

bool valid_cloud_ref(std::string_view text) {
  if (text.empty() || text.size() > 200 || text.front() == '-') return false;
  if (text.find("..") != std::string_view::npos || text.ends_with("/") || text.ends_with(".lock")) return false;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '/' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool has_whitespace(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (text::is_unicode_space(text::next_code_point(text, pos))) return true;
  }
  return false;
}

Status write_private_file(const std::filesystem::path& path, std::string_view text) {
  // Replaced, not truncated: a fresh exclusive file never follows a link planted in its place.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return failf("Cannot write {}: {}", path.string(), fs::errno_text(errno));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return failf("Cannot write {}: {}", path.string(), fs::errno_text(errno));
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return failf("Cannot write {}: {}", path.string(), fs::errno_text(err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return failf("Cannot write {}: {}", path.string(), fs::errno_text(errno));
  return {};
}

}  // namespace pellakin::cloud
