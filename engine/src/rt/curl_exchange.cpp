#include "engine/src/rt/curl_exchange.hpp"

#include <fmt/format.h>

#include "base/process/lookup.hpp"
#include "base/process/process.hpp"
#include "base/rt/search_path.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/rt/child_env.hpp"
#include "engine/src/rt/redact.hpp"

namespace pellakin::rt {

Result<CurlReply> run_curl_exchange_blocking(const CurlExchange& exchange) {
  const CurlMessages& says = *exchange.messages;
  // Never from a folder of the home: a run may have written a program of that name there.
  auto curl = find_program_outside_runs("curl", exchange.search_path);
  if (!curl) return fail(std::string(says.not_found));
  auto redacted = [&](std::string text) -> Result<CurlReply> {
    return std::unexpected(redact_with_key(text, exchange.secret));
  };
  process::Command command(*curl);
  std::vector<std::string> args = exchange.options;
  args.insert(args.end(), {"-K", "-"});
  command.args(args).env("PATH", discover_login_path()).new_process_group(true).die_with_parent();
  strip_service_env(command);
  command.env_remove("SSLKEYLOGFILE");
  process::RunOptions options = process::curl_run_options(exchange.input);
  options.timeout = exchange.deadline;
  // One byte past the cap tells a reply that is too long from one that just fits; both streams
  // are read together, so a curl that floods its error output cannot stall the exchange.
  options.max_output = exchange.reply_cap + 1;
  auto ran = process::run(std::move(command), options);
  if (!ran) return redacted(fmt::format(fmt::runtime(says.start_failed), ran.error()));
  if (ran->timed_out) return redacted(std::string(says.deadline));
  if (ran->out.size() > exchange.reply_cap) return redacted(std::string(says.too_long));
  if (ran->out.empty()) {
    std::string err = text::is_valid_utf8(ran->err) ? std::string(text::trim(ran->err)) : std::string();
    if (err.empty()) return redacted(std::string(says.no_reply));
    return redacted(fmt::format(fmt::runtime(says.no_reply_detail), err));
  }
  auto split = split_http_head(ran->out);
  if (!split) return fail(std::string(says.unreadable));
  return CurlReply{std::move(split->head), split->status, std::string(split->rest)};
}

Task<Result<CurlReply>> run_curl_exchange(CurlExchange exchange) {
  auto body = [exchange = std::move(exchange)]() { return run_curl_exchange_blocking(exchange); };
  auto ran = co_await run_blocking(std::move(body));
  if (!ran) co_return std::unexpected(ran.error());
  co_return std::move(*ran);
}

std::optional<HttpHead> split_http_head(std::string_view bytes) {
  while (true) {
    auto end = bytes.find("\r\n\r\n");
    if (end == std::string_view::npos) return std::nullopt;
    std::string head = text::lossy_utf8(bytes.substr(0, end));
    std::string_view first = std::string_view(head).substr(0, head.find('\n'));
    if (first.ends_with('\r')) first.remove_suffix(1);
    // The status is the second word of the first line.
    std::vector<std::string_view> words;
    std::size_t word_start = std::string_view::npos;
    for (std::size_t at = 0; at <= first.size() && words.size() < 2;) {
      std::size_t here = at;
      bool space = true;
      if (at < first.size()) space = text::is_unicode_space(text::next_code_point(first, at));
      else ++at;
      if (!space && word_start == std::string_view::npos) word_start = here;
      if (space && word_start != std::string_view::npos) {
        words.push_back(first.substr(word_start, here - word_start));
        word_start = std::string_view::npos;
      }
    }
    if (words.size() < 2) return std::nullopt;
    std::string_view word = words[1];
    if (word.starts_with('+')) word.remove_prefix(1);
    if (word.empty() || word.size() > 5 || word.find_first_not_of("0123456789") != std::string_view::npos)
      return std::nullopt;
    unsigned long status = std::stoul(std::string(word));
    if (status > 65535) return std::nullopt;
    std::string_view rest = bytes.substr(end + 4);
    bool interim = (status >= 100 && status <= 199) ||
                   text::ascii_lower(first).find("connection established") != std::string::npos;
    if (interim) {
      if (rest.size() < 4) return std::nullopt;
      bytes = rest;
      continue;
    }
    return HttpHead{std::move(head), static_cast<uint16_t>(status), rest};
  }
}

std::optional<std::string> header_value(std::string_view head, std::string_view name) {
  std::size_t pos = 0;
  while (pos <= head.size()) {
    std::size_t nl = head.find('\n', pos);
    std::string_view line = head.substr(pos, (nl == std::string_view::npos ? head.size() : nl) - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto colon = line.find(':');
    if (colon != std::string_view::npos &&
        text::ascii_lower(text::trim(line.substr(0, colon))) == text::ascii_lower(name)) {
      return std::string(text::trim(line.substr(colon + 1)));
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return std::nullopt;
}

std::string redact_with_key(std::string_view text, std::string_view key) {
  std::string out(text);
  if (key.size() >= 4) {
    for (std::size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + 10)) {
      out.replace(at, key.size(), "[REDACTED]");
    }
  }
  return redact_secrets(out);
}

std::string truncate_text(std::string_view text, std::size_t limit) {
  return std::string(text::truncate_bytes(text, limit));
}

}  // namespace pellakin::rt
