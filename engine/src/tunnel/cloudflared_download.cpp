#include "engine/src/tunnel/cloudflared_download.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fmt/format.h>
#include <fstream>
#include <thread>

#include "base/crypto/sha256.hpp"
#include "base/fs/files.hpp"
#include "base/process/child_input.hpp"
#include "base/process/curl_input.hpp"
#include "base/process/lookup.hpp"
#include "base/process/process.hpp"
#include "base/text/utf8.hpp"
#include "base/rt/search_path.hpp"
#include "engine/src/automation/cloudflared_lookup.hpp"
#include "engine/src/rt/child_env.hpp"

namespace pellakin::tunnel {
namespace {

constexpr std::string_view github_web_host = "github.com";
constexpr std::string_view github_content_suffix = ".githubusercontent.com";
constexpr std::string_view release_base = "https://github.com/cloudflare/cloudflared/releases/download/2026.10.7/";

std::string first_error_line(std::string_view err) {
  while (!err.empty()) {
    auto nl = err.find('\n');
    auto line = text::trim(err.substr(0, nl));
    if (!line.empty()) return text::copy_n_chars(line, 200);
    if (nl == std::string_view::npos) break;
    err.remove_prefix(nl + 1);
  }
  return "no output";
}

std::unexpected<std::string> download_failed(std::string_view why) {
  return fail(fmt::format("Could not download cloudflared: {}", why));
}

process::Command curl_command(const std::string& curl, const std::vector<std::string>& own) {
  process::Command command(curl);
  command.args({"-q", "-sS", "--proto", "=https", "--connect-timeout", "30", "-K", "-"}).args(own);
  rt::scrub_child_env(command);
  command.new_process_group(true);
  return command;
}

std::string url_config(std::string_view url) { return "url = " + process::escape_curl_config_value(url) + "\n"; }

// Without a pinned digest no download could pass the check: refused before any byte is fetched.
Status digest_pinned(const CloudflaredRelease& row) {
  if (row.sha256.empty()) return download_failed("no SHA-256 is pinned for this computer's cloudflared, so none is fetched");
  return {};
}

void remove_quietly(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::remove_all(p, ec);
}

Result<std::string> file_sha256(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail(fmt::format("could not read {}", file.string()));
  auto digest = crypto::sha256_new();
  std::string buf(64 * 1024, '\0');
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in.gcount() > 0) digest.update(std::string_view(buf.data(), static_cast<std::size_t>(in.gcount())));
  }
  if (in.bad()) return fail(fmt::format("could not read {}", file.string()));
  std::string hex;
  for (uint8_t b : crypto::sha256_finish(std::move(digest))) hex += fmt::format("{:02x}", b);
  return hex;
}

}  // namespace

std::optional<CloudflaredRelease> cloudflared_release_for_platform() {
  // The published digests are pinned here when a release is adopted; until then no download
  // passes the check.
  static const CloudflaredRelease rows[] = {
      {"macos", "aarch64", "cloudflared-darwin-arm64.tgz", 19847161, true, ""},
      {"macos", "x86_64", "cloudflared-darwin-amd64.tgz", 21834416, true, ""},
      {"linux", "x86_64", "cloudflared-linux-amd64", 40274445, false, ""},
      {"linux", "aarch64", "cloudflared-linux-arm64", 37667293, false, ""},
  };
  for (const auto& row : rows)
    if (row.os == platform_os && row.arch == platform_arch) return row;
  return std::nullopt;
}

Result<std::string> ensure_cloudflared(const std::string& data_dir) {
  if (auto found = automation::find_cloudflared(data_dir)) return found->string();
  auto row = cloudflared_release_for_platform();
  if (!row) return fail("There is no cloudflared download for this computer");
  if (auto pinned = digest_pinned(*row); !pinned) return std::unexpected(pinned.error());
  std::fprintf(stderr, "Downloading cloudflared %s\u2026\n", std::string(cloudflared_version).c_str());
  DownloadProgress quiet;
  auto got = cloudflared_download(data_dir, *row, quiet, rt::discover_login_path());
  if (!got) return std::unexpected(got.error());
  return got->string();
}

bool allowed_download_target(std::string_view target) {
  for (char c : target) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == ' ' || c == '"' || c == '\\') return false;
  }
  if (!target.starts_with("https://")) return false;
  std::string_view rest = target.substr(8);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return false;
  if (authority.ends_with(":443")) authority.remove_suffix(4);
  if (authority.find(':') != std::string_view::npos) return false;
  std::string host = text::ascii_lower(authority);
  if (host == github_web_host) return true;
  return host.size() > github_content_suffix.size() && host.ends_with(github_content_suffix);
}

Result<std::filesystem::path> cloudflared_download(const std::filesystem::path& data, const CloudflaredRelease& row,
                                                   DownloadProgress& progress, std::string_view search_path) {
  if (auto pinned = digest_pinned(row); !pinned) return std::unexpected(pinned.error());
  auto curl = rt::find_program_outside_runs("curl", search_path);
  if (!curl) return download_failed("curl was not found");
  const auto tools = data / "tools";
  if (auto made = fs::create_dirs(tools, 0777); !made) return download_failed(made.error());
  const std::string address = std::string(release_base) + row.asset;

  process::RunOptions ask;
  ask.input = url_config(address);
  auto asked = process::run(curl_command(*curl, {"--max-time", "30", "-o", "/dev/null", "-w", "%{redirect_url}"}), ask);
  if (!asked) return download_failed("could not start curl");
  if (!asked->status.success()) return download_failed(first_error_line(asked->err));
  std::string target(text::trim(asked->out));
  if (target.empty()) return download_failed("GitHub did not answer with a download link");
  if (!allowed_download_target(target)) return download_failed("GitHub sent the download somewhere unexpected");
  if (progress.is_cancelled()) return fail("Cancelled");

  const auto partial = tools / "cloudflared.download";
  remove_quietly(partial);
  auto command = curl_command(*curl, {"--fail", "--speed-time", "60", "--speed-limit", "1024", "--max-filesize",
                                      "83886080", "-o", partial.string()});
  command.std_in(process::Stdio::pipe).std_out(process::Stdio::null).std_err(process::Stdio::pipe);
  auto child = command.spawn();
  if (!child) return download_failed("could not start curl");
  progress.download_process(child->pid());
  std::string err;
  std::thread err_reader([&err, fd = std::move(child->stderr_pipe())] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (err.size() < 64 * 1024) err.append(buf, static_cast<std::size_t>(n));
    }
  });
  // One short line: it fits the pipe, so this does not wait for curl.
  process::write_child_input(std::move(child->stdin_pipe()), url_config(target));
  std::optional<process::ExitStatus> status;
  bool wait_failed = false;
  for (;;) {
    auto done = child->try_wait();
    if (!done) {
      wait_failed = true;
      break;
    }
    if (*done) {
      status = **done;
      break;
    }
    if (progress.is_cancelled()) {
      child->kill();
      (void)child->wait();
      err_reader.join();
      progress.download_process(std::nullopt);
      remove_quietly(partial);
      return fail("Cancelled");
    }
    std::error_code ec;
    auto got = std::filesystem::file_size(partial, ec);
    progress.progress(ec || row.size == 0 ? 0.0 : std::min(0.99, static_cast<double>(got) / static_cast<double>(row.size)));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  progress.download_process(std::nullopt);
  err_reader.join();
  if (wait_failed || !status->success()) {
    remove_quietly(partial);
    return download_failed(first_error_line(err));
  }

  std::error_code ec;
  auto size = std::filesystem::file_size(partial, ec);
  if (ec) {
    remove_quietly(partial);
    return download_failed(ec.message());
  }
  if (size != row.size) {
    remove_quietly(partial);
    return download_failed(fmt::format("the download has an unexpected size ({} bytes, expected {})", size, row.size));
  }
  auto digest = file_sha256(partial);
  if (!digest) {
    remove_quietly(partial);
    return download_failed(digest.error());
  }
  if (row.sha256.empty() || text::ascii_lower(row.sha256) != *digest) {
    remove_quietly(partial);
    return download_failed("the download does not match the pinned SHA-256: it was not used");
  }

  const auto unpack = tools / "cloudflared.unpack";
  remove_quietly(unpack);
  std::filesystem::path program = partial;
  if (row.archive) {
    if (auto made = fs::create_dirs(unpack, 0777); !made) return download_failed(made.error());
    process::Command tar("/usr/bin/tar");
    tar.args({"-xzf", partial.string(), "-C", unpack.string(), "cloudflared"});
    rt::scrub_child_env(tar);
    auto untarred = process::run(std::move(tar));
    remove_quietly(partial);
    if (!untarred) return download_failed("could not run tar: " + untarred.error());
    if (!untarred->status.success()) {
      remove_quietly(unpack);
      return download_failed(first_error_line(untarred->err));
    }
    program = unpack / "cloudflared";
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(program))) {
      remove_quietly(unpack);
      return download_failed("the archive has no cloudflared");
    }
  }
  const auto installed = tools / "cloudflared";
  if (::chmod(program.c_str(), 0755) != 0) {
    auto why = fs::errno_text(errno);
    remove_quietly(unpack);
    remove_quietly(partial);
    return download_failed(why);
  }
  std::filesystem::rename(program, installed, ec);
  remove_quietly(unpack);
  remove_quietly(partial);
  if (ec) return download_failed(ec.message());
  progress.progress(1.0);
  return installed;
}

}  // namespace pellakin::tunnel
