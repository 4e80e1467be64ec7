#include "engine/src/voice/recogniser_install.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/crypto/sha256.hpp"
#include "base/process/command_output.hpp"
#include "base/process/curl_input.hpp"
#include "base/process/lookup.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/dispatch_args/declared_args.hpp"
#include "engine/src/rt/child_env.hpp"
#include "engine/src/voice/active_downloads.hpp"
#include "engine/src/voice/model_download.hpp"
#include "engine/src/voice/transcribe.hpp"
#include "engine/src/voice/voice_paths.hpp"
#include "engine/src/core/user_programs.hpp"

namespace pellakin::voice {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kRecogniserTotal = 21058330;
constexpr uint64_t kRecogniserLargest = 67108864;
constexpr std::string_view kCodeHost = "https://github.com";
constexpr std::string_view kReleasePath = "k2-fsa/sherpa-onnx/releases/download/v2.0.1/";

std::string install_failed(std::string_view reason) { return fmt::format("Install failed: {}", reason); }

bool recogniser_installed(const fs::path& data_dir) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(installed_sherpa_program(data_dir), ec));
}

// The release's pinned SHA-256 (a test pins its own archive); empty when none is pinned.
std::string recogniser_pin() {
  if (const char* raw = std::getenv("PELLAKIN_RECOGNISER_ARCHIVE_SHA256"); raw && *raw) return raw;
  return std::string(recogniser_release().sha256);
}

// The archive is code the engine will run: it must be the pinned release, byte for byte.
bool archive_matches_pin(const fs::path& archive) {
  const std::string pin = recogniser_pin();
  if (pin.empty()) return false;
  std::ifstream in(archive, std::ios::binary);
  if (!in) return false;
  crypto::Sha256 digest;
  char buf[65536];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) digest.update(std::string_view(buf, static_cast<std::size_t>(in.gcount())));
  std::string hex;
  for (uint8_t b : std::move(digest).finish()) hex += fmt::format("{:02x}", b);
  return hex == pin;
}

rt::Task<Status> unpack_and_place(fs::path tools, fs::path archive, fs::path staging,
                                  ActiveDownload entry) {
  if (!archive_matches_pin(archive)) co_return fail(install_failed("the download does not match its pinned SHA-256"));
  if (auto r = make_private_folder(staging); !r) co_return fail(install_failed(r.error()));
  process::Command tar("/usr/bin/tar");
  tar.args({"-xjf", archive.string(), "-C", staging.string(), "--strip-components=1", "--no-same-owner"});
  rt::scrub_child_env(tar);
  auto unpacking = process::command_output(std::move(tar), std::chrono::seconds(120));
  auto unpacked = co_await std::move(unpacking);
  if (!unpacked) co_return fail(install_failed(tidy_error_output(unpacked.error(), std::nullopt)));
  if (!unpacked->success()) {
    std::string err = tidy_error_output(unpacked->err, std::nullopt);
    co_return fail(install_failed(err.empty() ? "tar stopped with an error" : err));
  }
  if (entry.cancel->load()) co_return fail("Cancelled");
  fs::path program = staging / "bin" / "sherpa-onnx-offline";
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(program, ec))) {
    co_return fail(install_failed("the download has no sherpa-onnx-offline"));
  }
  process::Command check(program.string());
  check.arg("--help").cwd(staging.string());
  rt::scrub_child_env(check);
  auto testing = process::command_output(std::move(check), std::chrono::seconds(20));
  auto tested = co_await std::move(testing);
  if (!tested || !tested->success()) co_return fail(install_failed("sherpa-onnx-offline does not run"));
  // The earlier copy is set aside until the new one is in place, and put back if that fails.
  fs::path final_dir = tools / "sherpa-onnx";
  fs::path aside = tools / "sherpa-onnx.old";
  if (auto r = remove_tree(aside); !r) co_return fail(install_failed(r.error()));
  bool had_old = fs::exists(fs::symlink_status(final_dir, ec));
  if (had_old) {
    fs::rename(final_dir, aside, ec);
    if (ec) co_return fail(install_failed(ec.message()));
  }
  fs::rename(staging, final_dir, ec);
  if (ec) {
    std::string why = ec.message();
    if (had_old) fs::rename(aside, final_dir, ec);
    co_return fail(install_failed(why));
  }
  fs::remove_all(aside, ec);
  co_return Status{};
}

rt::Task<Status> install_steps(core::CorePtr core, std::string curl, ActiveDownload entry) {
  fs::path tools = core->data_dir / "tools";
  if (auto r = make_private_folder(tools); !r) co_return fail(install_failed(r.error()));
  fs::path staging = tools / fmt::format("{}.part", kRecogniserItem);
  fs::path archive = tools / fmt::format("{}.tar.bz2.part", kRecogniserItem);
  if (auto r = remove_tree(staging); !r) co_return fail(install_failed(r.error()));
  if (auto r = remove_tree(archive); !r) co_return fail(install_failed(r.error()));
  if (auto r = create_empty_file(archive); !r) co_return fail(install_failed(r.error()));
  std::string url = voice_download_url(kCodeHost, fmt::format("{}{}", kReleasePath, recogniser_release().archive));
  auto downloading =
      run_download(single_file_download(url, entry, archive, kRecogniserTotal, kRecogniserLargest, std::move(curl), core));
  Status done = co_await std::move(downloading);
  if (done) {
    auto placing = unpack_and_place(tools, archive, staging, entry);
    done = co_await std::move(placing);
  }
  std::error_code ec;
  fs::remove(archive, ec);
  if (!done) fs::remove_all(staging, ec);
  co_return done;
}

rt::Task<void> install_recogniser_task(core::CorePtr core, std::string curl, ActiveDownload entry) {
  auto steps = install_steps(core, std::move(curl), entry);
  Status done = co_await std::move(steps);
  finish_download(*core, kRecogniserItem, kRecogniserTotal, done);
}

}  // namespace

RecogniserRelease recogniser_release() {
#if defined(__APPLE__)
  return {"sherpa-onnx-v2.0.1-osx-x64-shared-no-tts.tar.bz2", ""};
#else
  return {"sherpa-onnx-v2.0.1-linux-x64-shared-no-tts.tar.bz2", ""};
#endif
}

Result<dispatch::BlockingJob> voice_install_cli_command(const dispatch::CommandContext& ctx, const dispatch::Args&) {
  core::CorePtr core = ctx.core;
  return dispatch::BlockingJob([core]() -> dispatch::CommandReply {
    if (recogniser_installed(core->data_dir)) {
      publish_download_progress(*core, kRecogniserItem, kRecogniserTotal, kRecogniserTotal, true, std::nullopt);
      return std::string("{}");
    }
    // Without a pinned digest no download could pass the check: refused before any byte is fetched.
    if (recogniser_pin().empty()) {
      return fail(install_failed("no SHA-256 is pinned for this computer's sherpa-onnx release, so none is fetched"));
    }
    auto curl = core::find_user_program("curl", core->child_path.snapshot());
    if (!curl) return fail("curl not found");
    ActiveDownload entry{std::string(kRecogniserItem)};
    if (!claim_download(*core, entry)) return fail("Another download is running");
    rt::spawn(install_recogniser_task(core, *curl, entry));
    return std::string("{}");
  });
}

}  // namespace pellakin::voice
