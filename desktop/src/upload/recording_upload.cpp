#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/crypto/base64.hpp"
#include "base/fs/files.hpp"
#include "desktop/src/upload/item_send.hpp"
#include "desktop/src/voice/oggopus.hpp"
#include "desktop/src/voice/recording_folder.hpp"

namespace pellakin::desktop {
namespace {

constexpr auto kChunkTimeout = std::chrono::seconds(60);
constexpr auto kFinishTimeout = std::chrono::seconds(120);

ServiceError audio_read_error(int err) {
  return upload_item_error("bad_item", fmt::format("Could not read the audio: {}", std::strerror(err)));
}

// audio.ogg held open for the upload; closed whatever the upload's end.
struct AudioFile {
  int fd = -1;
  ~AudioFile() {
    if (fd >= 0) ::close(fd);
  }
};

// Up to one chunk from `offset`, read into `chunk` in place.
std::optional<std::string> read_audio_chunk(int fd, uint64_t offset, uint64_t size, std::string& chunk) {
  chunk.resize(static_cast<size_t>(std::min(kAudioChunkBytes, size - offset)));
  size_t done = 0;
  while (done < chunk.size()) {
    auto n = ::pread(fd, chunk.data() + done, chunk.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::string(std::strerror(errno));
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  chunk.resize(done);
  return std::nullopt;
}

// One chunk's bytes and its request body with the Base64 text, reserved once and reused for every
// chunk: allocated per chunk, on whichever pool thread ran it, each thread's malloc pool would keep
// a chunk's worth after the upload.
struct ChunkBuffers {
  std::string bytes;
  std::optional<Json> body;
  std::string& data() { return (*body)["data"].get_ref<std::string&>(); }
};

std::shared_ptr<ChunkBuffers> chunk_buffers(uint64_t size) {
  auto buffers = std::make_shared<ChunkBuffers>();
  const auto most = static_cast<size_t>(std::min(kAudioChunkBytes, size));
  buffers->bytes.reserve(most);
  buffers->body = Json::object();
  (*buffers->body)["data"] = std::string();
  buffers->data().reserve((most + 2) / 3 * 4 + 1);
  return buffers;
}

std::optional<uint64_t> next_seq_of(const Json& answer) {
  if (!answer.is_object()) return std::nullopt;
  auto it = answer.find("next_seq");
  if (it == answer.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  auto value = it->get<int64_t>();
  return value < 0 ? std::nullopt : std::optional<uint64_t>(static_cast<uint64_t>(value));
}

}  // namespace

rt::Task<ServiceResult<Json>> upload_recording(std::shared_ptr<UploadHost> host, Item item) {
  const Json& payload = item.payload;
  auto rec = payload.is_object() ? payload.find("recording_id") : payload.end();
  auto path = payload.is_object() ? payload.find("path") : payload.end();
  if (!payload.is_object() || rec == payload.end() || !rec->is_string() || path == payload.end() ||
      !path->is_string() || !check_payload_path(payload))
    co_return std::unexpected(upload_item_error("bad_item", "Corrupt queue item"));
  auto body_it = payload.find("body");
  if (body_it != payload.end() && !body_it->is_null() && !body_it->is_object())
    co_return std::unexpected(upload_item_error("bad_item", "Corrupt queue item"));
  const std::string recording_id = rec->get<std::string>();

  auto info = voice::recording_meta(host->data_dir(), recording_id);
  if (!info)
    co_return std::unexpected(upload_item_error("bad_item", "The recording is no longer on this computer"));
  const auto ogg = info->dir / "audio.ogg";
  // The uploader encodes the note when it first sends it (stopping a recording never waits for the
  // encoder); the file it writes serves every later try.
  if (!info->has_ogg) {
    auto encoding = rt::run_blocking(
        [pcm = info->dir / "audio.pcm", ogg, rate = info->meta.rate] { return voice::encode_ogg_opus(pcm, ogg, rate); });
    auto encoded = co_await std::move(encoding);
    if (!encoded) co_return std::unexpected(upload_item_error("bad_item", encoded.error()));
  }

  AudioFile file;
  file.fd = ::open(ogg.c_str(), O_RDONLY | O_CLOEXEC);
  if (file.fd < 0) co_return std::unexpected(audio_read_error(errno));
  struct stat st{};
  if (::fstat(file.fd, &st) != 0) co_return std::unexpected(upload_item_error("bad_item", std::strerror(errno)));
  const auto size = static_cast<uint64_t>(st.st_size);
  if (size == 0) co_return std::unexpected(upload_item_error("bad_item", "The recording is empty"));
  const uint64_t total_chunks = (size + kAudioChunkBytes - 1) / kAudioChunkBytes;

  Json finish_body = body_it == payload.end() || body_it->is_null() ? Json::object() : *body_it;
  finish_body["total_chunks"] = total_chunks;
  const std::string finish_path = path->get<std::string>();
  auto buffers = chunk_buffers(size);

  for (int round = 0; round < 2; ++round) {
    uint64_t seq = 0;
    while (seq < total_chunks) {
      // One chunk and its Base64 text at a time, whatever the recording's length, in the same buffers.
      if (auto failed = read_audio_chunk(file.fd, seq * kAudioChunkBytes, size, buffers->bytes))
        co_return std::unexpected(upload_item_error("bad_item", "Could not read the audio: " + *failed));
      crypto::base64_encode_into(buffers->bytes, buffers->data());
      // The body is lent to the request rather than moved into it, so its text outlives the send.
      auto putting = rt::run_blocking(
          [service = host->service(), buffers,
           chunk_path = fmt::format("/voice-notes/recordings/{}/chunks/{}", recording_id, seq)] {
            return api_request_blocking(*service, "PUT", chunk_path, {}, buffers->body, std::nullopt, kChunkTimeout);
          });
      auto sent = co_await std::move(putting);
      if (!sent) co_return std::unexpected(service_network("Couldn't reach Corvessa"));
      auto& answer = *sent;
      if (!answer) co_return std::unexpected(answer.error());
      if (answer->is_object()) {
        auto done = answer->find("done");
        if (done != answer->end() && done->is_boolean() && done->get<bool>()) break;
      }
      seq = std::max(seq + 1, next_seq_of(*answer).value_or(0));
    }
    auto finishing = api_request(host->service(), "POST", finish_path, {}, finish_body, item.id, kFinishTimeout);
    auto finished = co_await std::move(finishing);
    if (finished) {
      (void)fs::write_file_atomic(info->dir / "sent", "1");
      co_return finished;
    }
    auto error = finished.error();
    if (error.status == 409 && error.code == "recording_busy") {
      error.status = 503;
      if (!error.retry_after) error.retry_after = 5;
      co_return std::unexpected(error);
    }
    if (error.status == 409 && error.code == "recording_incomplete") {
      if (round == 0) continue;
      error.status = 503;
      error.retry_after.reset();
      co_return std::unexpected(error);
    }
    co_return std::unexpected(error);
  }
  co_return std::unexpected(upload_item_error("bad_item", "Corrupt queue item"));
}

}  // namespace pellakin::desktop
