#include "engine/src/remote/web_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "base/fs/files.hpp"
#include "base/text/utf8.hpp"

namespace pellakin::remote {
namespace stdfs = std::filesystem;

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `inner` lies inside `root` (both canonical), compared by components.
bool lies_inside(const stdfs::path& inner, const stdfs::path& root) {
  auto r = root.begin(), i = inner.begin();
  for (; r != root.end(); ++r, ++i) {
    if (r->empty() && std::next(r) == root.end()) break;  // a trailing separator
    if (i == inner.end() || *i != *r) return false;
  }
  return true;
}

std::optional<stdfs::path> canonical_or_none(const stdfs::path& p) {
  std::error_code ec;
  auto c = stdfs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

bool is_regular(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::is_regular_file(p, ec);
}

std::optional<stdfs::path> direct_file(const stdfs::path& root, std::string_view decoded) {
  if (decoded.find('\0') != std::string_view::npos || decoded.find('\\') != std::string_view::npos) return std::nullopt;
  if (decoded.empty() || decoded[0] != '/') return std::nullopt;
  stdfs::path candidate = root;
  std::size_t start = 0;
  while (start <= decoded.size()) {
    std::size_t slash = decoded.find('/', start);
    std::string_view seg = decoded.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!seg.empty()) {
      if (seg == "." || seg == ".." || seg.find(':') != std::string_view::npos) return std::nullopt;
      candidate /= std::string(seg);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  auto canonical = canonical_or_none(candidate);
  if (!canonical || !lies_inside(*canonical, root) || !is_regular(*canonical)) return std::nullopt;
  return canonical;
}

}  // namespace

std::optional<std::string> percent_decode_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      out.push_back(path[i]);
      continue;
    }
    if (i + 2 >= path.size()) return std::nullopt;
    int hi = hex_value(path[i + 1]), lo = hex_value(path[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  if (!text::is_valid_utf8(out)) return std::nullopt;
  return out;
}

std::string insert_server_marker(std::string_view html) {
  std::string lower = text::ascii_lower(html);
  auto at = lower.find("<head>");
  std::string out;
  out.reserve(html.size() + server_marker.size());
  if (at == std::string::npos) {
    out += server_marker;
    out += html;
  } else {
    out += html.substr(0, at + 6);
    out += server_marker;
    out += html.substr(at + 6);
  }
  return out;
}

std::string_view mime_for_path(const stdfs::path& path) {
  std::string name = path.filename().string();
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "application/octet-stream";
  std::string_view ext_raw = std::string_view(name).substr(dot + 1);
  if (!text::is_valid_utf8(ext_raw)) return "application/octet-stream";
  std::string ext = text::ascii_lower(ext_raw);
  static constexpr std::pair<std::string_view, std::string_view> table[] = {
      {"html", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"txt", "text/plain; charset=utf-8"},
      {"wasm", "application/wasm"},
      {"webmanifest", "application/manifest+json"},
  };
  for (const auto& [e, type] : table) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

std::string_view cache_control_for(const stdfs::path& path) {
  return path.parent_path().filename() == "assets" ? "public, max-age=31536000, immutable" : "no-cache";
}

std::optional<WebFile> web_app_file_body(const stdfs::path& web_root, std::string_view raw_path) {
  auto decoded = percent_decode_path(raw_path);
  if (!decoded) return std::nullopt;
  auto file = direct_file(web_root, *decoded);
  if (!file) {
    if (decoded->find("..") != std::string::npos || decoded->find_first_of(std::string_view("\0\\:", 3)) != std::string::npos) {
      return std::nullopt;
    }
    std::string_view last = raw_path.substr(raw_path.rfind('/') == std::string_view::npos ? 0 : raw_path.rfind('/') + 1);
    if (last.find('.') != std::string_view::npos) return std::nullopt;
    file = web_root / "index.html";
  }
  bool start_page = false;
  if (file->filename() == "index.html") {
    auto folder = canonical_or_none(file->parent_path());
    start_page = folder && *folder == web_root;
  }
  if (!start_page) {
    int fd = ::open(file->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    auto open = std::make_shared<UniqueFd>(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return WebFile{.path = *file, .file = std::move(open), .size = static_cast<uint64_t>(st.st_size)};
  }
  auto content = fs::read_file(*file);
  if (!content) return std::nullopt;
  return WebFile{.path = *file, .content = insert_server_marker(*content)};
}

std::optional<int64_t> download_attachment_id(std::string_view path) {
  constexpr std::string_view prefix = "/download/";
  if (!path.starts_with(prefix)) return std::nullopt;
  std::string_view rest = path.substr(prefix.size());
  if (rest.empty() || rest.size() > 18) return std::nullopt;
  int64_t id = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
    id = id * 10 + (c - '0');
  }
  return id;
}

std::string download_mime(std::string_view stored) {
  bool ok = !stored.empty() && stored.size() <= 99 && std::all_of(stored.begin(), stored.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '+' ||
           c == '.' || c == '-' || c == '_';
  });
  return ok ? std::string(stored) : "application/octet-stream";
}

std::string content_disposition(std::string_view name) {
  std::string plain;
  for (std::size_t pos = 0; pos < name.size();) {
    char32_t cp = text::next_code_point(name, pos);
    if (cp == ' ' || (cp >= '!' && cp <= '~' && cp != '"' && cp != '\\')) plain.push_back(static_cast<char>(cp));
    else plain.push_back('_');
  }
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string encoded;
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      encoded.push_back(ch);
    } else {
      encoded.push_back('%');
      encoded.push_back(hex[c >> 4]);
      encoded.push_back(hex[c & 15]);
    }
  }
  return "attachment; filename=\"" + plain + "\"; filename*=UTF-8''" + encoded;
}

}  // namespace pellakin::remote
