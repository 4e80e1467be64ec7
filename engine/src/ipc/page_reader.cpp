#include "engine/src/ipc/page_reader.hpp"

#include <fmt/core.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/process/process.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/core/engine_temp.hpp"
#include "engine/src/ipc/page_hops.hpp"
#include "engine/src/ipc/page_window.hpp"
#include "engine/src/rt/text_rules.hpp"

namespace pellakin::ipc {
namespace {

constexpr std::size_t max_address_bytes = 4096;
constexpr std::size_t default_chars = 6000;

std::optional<std::string>& reader_slot() {
  static std::optional<std::string> slot;
  return slot;
}

const Json* argument(const Json& params, const char* name) {
  if (!params.is_object()) return nullptr;
  auto args = params.find("arguments");
  if (args == params.end() || !args->is_object()) return nullptr;
  auto it = args->find(name);
  return it == args->end() ? nullptr : &*it;
}

std::optional<std::size_t> non_negative(const Json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return static_cast<std::size_t>(v->get<uint64_t>());
  if (v->is_number_integer() && v->get<int64_t>() >= 0) return static_cast<std::size_t>(v->get<int64_t>());
  return std::nullopt;
}

bool one_clean_address(std::string_view address) {
  if (address.size() > max_address_bytes) return false;
  for (std::size_t pos = 0; pos < address.size();) {
    char32_t cp = text::next_code_point(address, pos);
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F) || text::is_unicode_space(cp)) return false;
  }
  return true;
}

// The first three non-blank lines of the reader's error output, joined with spaces.
std::string error_summary(std::string_view err) {
  std::string out;
  int kept = 0;
  std::size_t pos = 0;
  while (pos <= err.size() && kept < 3) {
    std::size_t nl = err.find('\n', pos);
    std::string_view line = err.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!text::trim(line).empty()) {
      if (kept++) out += ' ';
      out += line;
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out.empty() ? "no content" : out;
}

}  // namespace

void set_page_reader_path(std::string path) {
  auto& slot = reader_slot();
  if (!slot) slot = std::move(path);
}

const std::optional<std::string>& page_reader_path() { return reader_slot(); }

Result<std::string> run_page_reader(const Json& params, const std::string& program,
                                    const std::optional<std::vector<std::string>>& hosts, std::chrono::seconds limit) {
  auto url = rt::url_argument(argument(params, "url"));
  if (!url) return std::unexpected(url.error());
  std::size_t max_chars = std::clamp<std::size_t>(non_negative(argument(params, "max_chars")).value_or(default_chars),
                                                  500, 60000);
  std::size_t offset = non_negative(argument(params, "offset")).value_or(0);

  std::string address(text::trim(*url));
  std::string lower = text::ascii_lower(address);
  if (!lower.starts_with("https://") && !lower.starts_with("http://")) {
    return fail("read_page opens http and https addresses only");
  }
  if (!one_clean_address(address)) return fail("read_page needs one address without spaces");

  // A folder of this call's own for the reader's home: a browser profile another run left in a
  // shared one would be the reader's.
  core::EngineTempFolder own("pk-page-");
  if (!own) return fail("the page reader could not start: no folder of its own");
  const std::string tmp = own.path().string();
  // The reader follows redirects by itself: it is handed the last hop, each one checked here (the
  // address asked for first).
  if (hosts) {
    auto destination = allowed_destination(address, *hosts, tmp);
    if (!destination) return std::unexpected(destination.error());
    address = std::move(*destination);
  }
  process::Command command(program);
  command.env_clear()
      .env("PATH", "/usr/local/bin:/usr/bin:/bin")
      .env("HOME", tmp)
      .env("TMPDIR", tmp)
      .cwd(tmp)
      .args({"fetch", "--dump", "markdown", "--wait", "networkidle", "--timeout-ms", "25000",
             "--block-private-networks", "--block-cidrs", std::string(blocked_ranges), "--", address})
      .new_process_group(true)
      .die_with_parent();
  // Standard input is the null device; both outputs are drained together, so neither can fill.
  auto ran = process::run(command, {.timeout = limit});
  if (!ran) {
    std::string reason = ran.error();
    if (std::string prefix = program + ": "; reason.starts_with(prefix)) reason.erase(0, prefix.size());
    return failf("the page reader could not start: {}", reason);
  }
  if (ran->timed_out) return failf("the page did not load within {} s", limit.count());
  std::string out = text::lossy_utf8(ran->out);
  if (ran->status.success() && !text::trim(out).empty()) return ipc::page_window(out, offset, max_chars);
  return failf("the page could not be read: {}", error_summary(text::lossy_utf8(ran->err)));
}

}  // namespace pellakin::ipc
