#pragma once
// Strict reading of an HTTP/1.x request head. Bodies are only ever framed by Content-Length.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pellakin::http {

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

// The value of the first header of that (lower-case) name.
const std::string* find_header(const Headers& headers, std::string_view name);

struct RequestHead {
  std::string method;  // ASCII capital letters; any HTTP token under token_methods
  std::string target;  // as sent
  std::string path;    // the target up to its first '?' or '#', not decoded
  bool http10 = false;
  Headers headers;  // arrival order; names lower-cased, values trimmed

  const std::string* header(std::string_view name) const { return find_header(headers, name); }
};

// Why a head was refused; the listener turns it into its own reply text.
enum class HeadFault {
  bad_request,  // 400
  bad_version,  // 505
  chunked,      // 501: any Transfer-Encoding
};

struct HeadRefusal {
  int status;
  HeadFault fault;
};

// Largest head accepted, counted up to (not including) its CR LF CR LF.
inline constexpr std::size_t max_head_bytes = 16384;

// Headers whose second occurrence is refused by default: a repeat could be read differently by
// two parties.
inline constexpr std::string_view web_single_headers[] = {"host", "content-length", "authorization"};

// How strictly a listener reads heads. The defaults are the web server's; a listener that only
// scripts talk to can refuse more.
struct HeadRules {
  bool http11_only = false;    // HTTP/1.0 (and any other version) is a bad request, not a 505
  bool token_methods = false;  // any HTTP token as method, not only capital letters
  // Header names are HTTP tokens; targets hold no control byte; values hold no control
  // character but the tab (C1 controls included) and are trimmed of Unicode white space.
  bool strict_fields = false;
  std::span<const std::string_view> single_headers = web_single_headers;
  int transfer_encoding_status = 501;
  bool limit_counts_terminator = false;  // the size limit includes the CR LF CR LF
};

// Offset of the first CR LF CR LF, or npos. `from` resumes an earlier search of a buffer that has
// grown since (bytes before it are known not to start a terminator).
std::size_t find_head_end(std::string_view buffer, std::size_t from = 0);

// True when no head of at most `limit` bytes can end inside this buffer any more.
bool head_cannot_fit(std::size_t buffered, std::size_t limit = max_head_bytes, const HeadRules& rules = {});
// True when a head whose terminator starts at `end` is within `limit`.
bool head_end_fits(std::size_t end, std::size_t limit = max_head_bytes, const HeadRules& rules = {});

// Parses the head without its CR LF CR LF.
std::expected<RequestHead, HeadRefusal> parse_head(std::string_view head, const HeadRules& rules = {});
// The same into `out`, whose strings keep their buffers (a connection's next request reuses
// them); `out` holds nothing meaningful after a refusal.
std::expected<void, HeadRefusal> parse_head_into(std::string_view head, RequestHead& out, const HeadRules& rules = {});

// One or more ASCII digits that fit 64 bits; anything else (sign, space, empty) is nothing.
std::optional<uint64_t> parse_content_length(std::string_view value);

}  // namespace pellakin::http
