#include "engine/src/coding_git/relay_upstream.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "base/fs/write_all.hpp"
#include "base/process/async.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/coding_git/relay_reader.hpp"
#include "engine/src/coding_git/relay_text.hpp"

namespace pellakin::coding_git {
namespace {

constexpr std::size_t answer_head_budget = 32768;
constexpr std::size_t report_copy_limit = 1048576;
constexpr std::size_t relay_piece = 16384;
constexpr std::array<std::string_view, 3> answer_headers = {"content-type", "content-encoding", "cache-control"};

// curl gets only what it needs to reach GitHub: no key log file or other settings of ours.
void relay_curl_env(process::Command& curl) {
  static constexpr std::string_view kept[] = {"PATH",        "HOME",        "LANG",     "http_proxy", "HTTP_PROXY",
                                              "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy",
                                              "NO_PROXY"};
  std::vector<std::pair<std::string, std::string>> keep;
  for (const auto& [name, value] : curl.environment()) {
    bool wanted = std::string_view(name).starts_with("LC_");
    for (auto k : kept) wanted = wanted || name == k;
    if (wanted) keep.emplace_back(name, value);
  }
  curl.env_clear();
  for (auto& [name, value] : keep) curl.env(name, std::move(value));
}

struct AnswerHead {
  uint16_t status = 0;
  std::vector<std::string> header_lines;
};

// GitHub's final answer head (interim answers skipped), or nothing when it cannot be read.
template <class Reader>
rt::Task<std::optional<AnswerHead>> read_answer_head(Reader& reader) {
  while (true) {
    std::size_t budget = answer_head_budget;
    std::vector<std::string> lines;
    while (true) {
      auto line = co_await reader.read_line(budget);
      if (!line || !text::is_valid_utf8(*line)) co_return std::nullopt;
      std::string_view cut = cut_line_end(*line);
      if (cut.empty()) break;
      lines.emplace_back(cut);
    }
    if (lines.empty()) co_return std::nullopt;
    std::string_view status_line = lines.front();
    auto first = status_line.find(' ');
    if (first == std::string_view::npos) co_return std::nullopt;
    auto second = status_line.find(' ', first + 1);
    auto status = relay_decimal(status_line.substr(first + 1, second == std::string_view::npos ? second : second - first - 1));
    if (!status || *status > 65535) co_return std::nullopt;
    if (*status < 200) continue;
    lines.erase(lines.begin());
    co_return AnswerHead{static_cast<uint16_t>(*status), std::move(lines)};
  }
}

std::string client_head(const AnswerHead& head) {
  std::string out = fmt::format("HTTP/1.1 {} Relayed\r\n", head.status);
  for (const auto& line : head.header_lines) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string_view name = text::trim_ascii(std::string_view(line).substr(0, colon));
    std::string lower = text::ascii_lower(name);
    for (auto kept : answer_headers) {
      if (lower == kept) {
        out += fmt::format("{}: {}\r\n", name, text::trim_ascii(std::string_view(line).substr(colon + 1)));
      }
    }
  }
  out += "Connection: close\r\n\r\n";
  return out;
}

bool payload_is(std::string_view payload, std::string_view expected) {
  return payload == expected || (payload.size() == expected.size() + 1 && payload.starts_with(expected) &&
                                 payload.back() == '\n');
}

}  // namespace

std::optional<std::vector<std::string>> split_pkt_lines(std::string_view bytes) {
  std::vector<std::string> payloads;
  while (bytes.size() >= 4) {
    std::string_view digits = bytes.substr(0, 4);
    auto length = text::is_valid_utf8(digits) ? relay_hex(digits) : std::nullopt;
    if (!length) return std::nullopt;
    if (*length < 4) {
      bytes.remove_prefix(4);
      continue;
    }
    if (*length > bytes.size()) return std::nullopt;
    payloads.emplace_back(bytes.substr(4, *length - 4));
    bytes.remove_prefix(*length);
  }
  if (!bytes.empty()) return std::nullopt;
  return payloads;
}

bool upstream_push_confirmed(std::string_view answer, bool side_band, std::string_view ref_name) {
  auto payloads = split_pkt_lines(answer);
  if (!payloads) return false;
  if (side_band) {
    std::string joined;
    for (const auto& p : *payloads) {
      if (!p.empty() && p.front() == '\x01') joined.append(p, 1);
    }
    payloads = split_pkt_lines(joined);
    if (!payloads) return false;
  }
  std::string ok = fmt::format("ok {}", ref_name);
  bool unpacked = false, updated = false;
  for (const auto& p : *payloads) {
    unpacked = unpacked || payload_is(p, "unpack ok");
    updated = updated || payload_is(p, ok);
  }
  return unpacked && updated;
}

bool response_is_encoded(const std::vector<std::string>& header_lines) {
  for (const auto& line : header_lines) {
    if (line.size() > 16 && text::ascii_lower(line).starts_with("content-encoding:")) return true;
  }
  return false;
}

process::Command upstream_command(const RelayRequest& request, const std::optional<std::filesystem::path>& body_file,
                                  bool accepted_push, const GitRelayConfig& config) {
  process::Command curl(config.curl_program);
  relay_curl_env(curl);
  bool local_upstream = config.upstream_base.starts_with("http://127.0.0.1:");
  // A proxy's CONNECT answer must never be read as GitHub's head.
  curl.args({"-q", "-sS", "-K", "-", "--http1.1", "-i", "--suppress-connect-headers", "--proto",
             local_upstream ? "=http" : "=https", "--connect-timeout", "20", "-H", "Expect:"});
  for (const auto& [name, value] : request.forward_headers) {
    // GitHub's report of an accepted push is read here, so it must come back uncompressed.
    if (accepted_push && name == "accept-encoding") continue;
    curl.args({"-H", fmt::format("{}: {}", name, value)});
  }
  if (body_file) curl.args({"-X", "POST", "-T", body_file->string()});
  curl.arg(fmt::format("{}/{}.git/{}", config.upstream_base, config.repo_slug, request.upstream_path));
  curl.std_in(process::Stdio::pipe).std_out(process::Stdio::pipe).std_err(process::Stdio::null);
  return curl;
}

rt::Task<void> relay_upstream(const RelayRequest& request, std::optional<std::filesystem::path> body_file,
                              std::optional<AcceptedPush> accepted, const GitRelayConfig& config,
                              boost::asio::ip::tcp::socket& client) {
  auto bad_gateway = relay_status_reply("502 Bad Gateway");
  auto child = upstream_command(request, body_file, accepted.has_value(), config).spawn();
  if (!child) {
    co_await relay_write(client, bad_gateway);
    co_return;
  }
  // The token travels only here, never in curl's arguments.
  bool configured = fs::write_all(child->stdin_pipe().get(),
                              fmt::format("header = \"Authorization: {}\"\n", config.authorization));
  child->stdin_pipe().reset();
  if (!configured) co_return;
  if (!child->stdout_pipe()) {
    co_await relay_write(client, bad_gateway);
    co_return;
  }
  boost::asio::posix::stream_descriptor output(co_await boost::asio::this_coro::executor,
                                               child->stdout_pipe().release());
  RelayReader reader(output);
  auto head = co_await read_answer_head(reader);
  if (!head) {
    co_await relay_write(client, bad_gateway);
    co_return;
  }
  std::string answer_head = client_head(*head);
  if (!co_await relay_write(client, answer_head)) co_return;
  std::string copy;
  bool complete = true;
  // Each piece goes on once the next one came: the last waits until the push is recorded, since
  // git exits as soon as it has the whole answer and whoever waits for git then reads the record.
  std::string held;
  while (true) {
    auto piece = co_await reader.next(relay_piece);
    if (piece.empty()) break;
    if (accepted) {
      if (complete && copy.size() + piece.size() <= report_copy_limit) {
        copy.append(piece);
      } else {
        complete = false;
      }
    }
    if (!held.empty() && !co_await relay_write(client, held)) co_return;
    held = std::move(piece);
  }
  auto exit = co_await process::async_wait(*child);
  if (accepted && exit && exit->success() && head->status == 200 && !response_is_encoded(head->header_lines) &&
      complete && upstream_push_confirmed(copy, accepted->side_band, accepted->ref_name)) {
    config.run_pushed_commit->set(accepted->new_id);
    config.shared_pushed_commit->set(accepted->new_id);
  }
  if (!held.empty() && !co_await relay_write(client, held)) co_return;
  boost::system::error_code ignored;
  client.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
}

}  // namespace pellakin::coding_git
