#pragma once
// Small readings of addresses shared by the link rules: form-encoded query pairs, the origin of
// an http(s) address, a host under a domain, and the form encoding the application writes.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pellakin::desktop {

// The raw query of `url` (after "?", before "#"), or none when it has no "?".
std::optional<std::string> raw_query(std::string_view url);
// The query's pairs, each key and value form-decoded ("+" a space, %XX a byte); empty pieces
// between "&" are skipped.
std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view raw);
// The decoded value of the first pair named `name` in the query of `url`; an empty value is a value.
std::optional<std::string> query_value(std::string_view url, std::string_view name);
// x-www-form-urlencoded: letters, digits and "*-._" kept, a space as "+", the rest as %XX.
std::string form_encode(std::string_view text);

// (scheme, lower-cased host, port with the scheme's default filled in) of an http or https address.
struct Origin {
  std::string scheme;
  std::string host;
  int port = 0;
  bool operator==(const Origin&) const = default;
};
std::optional<Origin> http_origin(std::string_view url);

// `host` is `domain` or lies under it ("a.example.com" within "example.com", not within
// "ample.com"); an empty domain holds nothing. Compared as given: lower-case both first.
bool host_within(std::string_view host, std::string_view domain);
// The parent domain that still has a dot ("b.example.com" for "a.b.example.com"), none for
// "example.com" or "localhost": after the host itself, the names a table of sites may know it by.
std::optional<std::string_view> parent_domain(std::string_view host);

}  // namespace pellakin::desktop
