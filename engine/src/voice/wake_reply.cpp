#include "engine/src/voice/wake_reply.hpp"

#include <fmt/format.h>

#include <cctype>

#include "base/json/json.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/voice/transcribe.hpp"

namespace pellakin::voice {

namespace {

constexpr const char* kWakeBadAnswer = "The wake server gave a bad answer";

void wake_text_field(std::string& out, std::string_view name, std::string_view value) {
  out += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"\r\n\r\n{}\r\n", kWakeBoundary, name, value);
}

std::optional<size_t> chunk_size(std::string_view line) {
  line = text::trim(line.substr(0, line.find(';')));
  if (line.starts_with('+')) line.remove_prefix(1);
  if (line.empty() || line.size() > 15) return std::nullopt;
  size_t size = 0;
  for (char c : line) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    size = size * 16 + static_cast<size_t>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10));
  }
  return size;
}

std::optional<std::string> dechunk(std::string_view body) {
  std::string out;
  for (;;) {
    const size_t end = body.find("\r\n");
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view line = body.substr(0, end);
    if (!text::is_valid_utf8(line)) return std::nullopt;
    auto size = chunk_size(line);
    if (!size) return std::nullopt;
    body.remove_prefix(end + 2);
    if (*size == 0) return out;
    if (body.size() < *size + 2) return std::nullopt;
    out.append(body.substr(0, *size));
    body.remove_prefix(*size + 2);
  }
}

}  // namespace

std::string wake_request_body(std::string_view clip, std::string_view prompt) {
  std::string out;
  out.reserve(clip.size() + 512);
  wake_text_field(out, "response_format", "json");
  wake_text_field(out, "temperature", "0");
  if (!prompt.empty()) wake_text_field(out, "prompt", prompt);
  out += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"clip.wav\"\r\n"
                     "Content-Type: audio/wav\r\n\r\n",
                     kWakeBoundary);
  out.append(clip);
  out += fmt::format("\r\n--{}--\r\n", kWakeBoundary);
  return out;
}

std::string wake_request_head(uint16_t port, size_t body_length) {
  return fmt::format("POST /inference HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n"
                     "Content-Type: multipart/form-data; boundary={}\r\nContent-Length: {}\r\n\r\n",
                     port, kWakeBoundary, body_length);
}

Result<std::string> parse_wake_reply(std::string_view answer) {
  const size_t split = answer.find("\r\n\r\n");
  if (split == std::string_view::npos) return fail(kWakeBadAnswer);
  std::string head(answer.substr(0, split));
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view rest = head;
  auto word = [&]() {
    rest = text::trim_start(rest);
    auto end = rest.find_first_of(" \t\r\n");
    auto w = rest.substr(0, end);
    rest.remove_prefix(w.size());
    return w;
  };
  word();
  if (auto status = word(); status != "200") return failf("The wake server answered {}", status);
  std::string body(answer.substr(split + 4));
  if (head.find("transfer-encoding: chunked") != std::string::npos) {
    auto plain = dechunk(body);
    if (!plain) return fail(kWakeBadAnswer);
    body = std::move(*plain);
  }
  auto parsed = json::parse(body);
  if (!parsed) return fail(kWakeBadAnswer);
  if (parsed->is_object()) {
    if (auto it = parsed->find("error"); it != parsed->end() && it->is_string())
      return failf("The wake server failed: {}", text::copy_n_chars(it->get<std::string>(), 80));
    if (auto it = parsed->find("text"); it != parsed->end() && it->is_string())
      return clean_transcript_text(it->get<std::string>());
  }
  return fail(kWakeBadAnswer);
}

}  // namespace pellakin::voice
