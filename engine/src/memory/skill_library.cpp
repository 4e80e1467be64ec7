#include "engine/src/memory/skill_library.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "base/record/record_fields.hpp"
#include "base/core/hex.hpp"
#include "base/core/random.hpp"
#include "base/core/stable_sort.hpp"
#include "base/crypto/sha256.hpp"
#include "base/fs/beneath.hpp"
#include "base/fs/files.hpp"
#include "base/json/json.hpp"
#include "base/process/process.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/rt/redact.hpp"

namespace pellakin::memory {
namespace {

constexpr const char* kInvalidSkill = "Invalid skill";
constexpr const char* kSymlink = "Skill contains a symlink";
constexpr const char* kTooMany = "Skill has too many files";
constexpr const char* kTooLarge = "Skill is too large";

std::unexpected<std::string> errno_status(int err) { return fail(fs::errno_text(err)); }

// The checks of one folder tree below an open folder. Folders are reopened from the top by
// their relative path, so at most two descriptors are held whatever the depth.
Result<std::vector<SkillFile>> validate_tree(int top_fd, const skillfs::path& base) {
  std::vector<std::string> stack = {""};
  std::vector<SkillFile> files;
  std::size_t folders_read = 0;
  uint64_t total = 0;
  while (!stack.empty()) {
    std::string prefix = std::move(stack.back());
    stack.pop_back();
    if (folders_read >= skill_max_folders) return fail(kTooMany);
    auto opened = fs::open_folder_beneath(top_fd, prefix, false);
    if (!opened) return opened.error() == ELOOP ? fail(kSymlink) : errno_status(opened.error());
    int fd = opened->release();
    DIR* listing = ::fdopendir(fd);
    if (!listing) {
      int err = errno;
      ::close(fd);
      return errno_status(err);
    }
    ++folders_read;
    std::unique_ptr<DIR, int (*)(DIR*)> guard(listing, ::closedir);
    while (true) {
      errno = 0;
      dirent* entry = ::readdir(listing);
      if (!entry) {
        if (errno) return errno_status(errno);
        break;
      }
      std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (!text::is_valid_utf8(name)) return fail(kInvalidSkill);
      struct stat st {};
      if (::fstatat(::dirfd(listing), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno_status(errno);
      std::string rel = prefix + name;
      if (S_ISDIR(st.st_mode)) {
        if (name != ".git") stack.push_back(rel + "/");
      } else if (S_ISLNK(st.st_mode)) {
        return fail(kSymlink);
      } else if (!S_ISREG(st.st_mode)) {
        return fail(kInvalidSkill);
      } else {
        total += static_cast<uint64_t>(st.st_size);
        if (total > skill_max_bytes) return fail(kTooLarge);
        files.push_back(SkillFile{rel, base / rel, static_cast<uint64_t>(st.st_size)});
        if (files.size() > skill_max_files) return fail(kTooMany);
      }
    }
  }
  stable_sort_by(files, [](const SkillFile& a, const SkillFile& b) { return a.rel < b.rel; });
  return files;
}

// Reads an opened file of a checked skill: a file that is no longer a regular file is refused,
// one that grew past its checked size is "too large".
Result<std::string> read_opened(UniqueFd fd, uint64_t size) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(fs::errno_text(errno));
  if (!S_ISREG(st.st_mode)) return fail(kInvalidSkill);
  std::string bytes;
  const uint64_t cap = size + 1;
  char chunk[65536];
  while (bytes.size() < cap) {
    std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(sizeof chunk, cap - bytes.size()));
    ssize_t n = ::read(fd.get(), chunk, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fs::errno_text(errno));
    }
    if (n == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  if (bytes.size() > size) return fail(kTooLarge);
  return bytes;
}

void feed_file(crypto::Sha256& digest, const SkillFile& file, const std::string& content) {
  digest.update(file.rel);
  digest.update(std::string_view("\0", 1));
  char length[8];
  uint64_t n = content.size();
  for (int i = 7; i >= 0; --i) {
    length[i] = static_cast<char>(n & 0xff);
    n >>= 8;
  }
  digest.update(std::string_view(length, 8));
  digest.update(content);
}

template <class Read>
Result<std::string> hash_files(const std::vector<SkillFile>& files, Read read) {
  crypto::Sha256 digest;
  for (const auto& file : files) {
    auto content = read(file);
    if (!content) return std::unexpected(content.error());
    feed_file(digest, file, *content);
  }
  return hex_lower(crypto::digest_bytes(std::move(digest).finish()));
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_status(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The modes a copy's files and folders get: the library's fixed ones, or in a user's project
// those the user's umask gives (`folder` then set on every folder the copy makes).
struct CopyModes {
  mode_t file = 0644;
  mode_t program = 0755;  // for a file the source has an executable bit on
  std::optional<mode_t> folder;
};

CopyModes library_modes() { return {}; }

CopyModes project_modes() {
  return {process::children_mode(0666), process::children_mode(0777), process::children_mode(0777)};
}

// Copies the checked files into the open, empty folder `into_fd`.
Status copy_skill_files(const std::vector<SkillFile>& files, int into_fd, const CopyModes& modes) {
  for (const auto& file : files) {
    auto bytes = read_skill_file(file);
    if (!bytes) return std::unexpected(bytes.error());
    fs::BeneathOptions create{.flags = O_WRONLY | O_CREAT | O_EXCL,
                              .mode = 0644,
                              .create_folders = true,
                              .folder_mode = modes.folder.value_or(0777),
                              .exact_modes = modes.folder.has_value()};
    auto target = fs::open_beneath(into_fd, file.rel, create);
    if (!target) return errno_status(target.error());
    if (auto w = write_all(target->get(), *bytes); !w) return w;
    struct stat st {};
    if (::lstat(file.abs.c_str(), &st) != 0) return errno_status(errno);
    if (::fchmod(target->get(), (st.st_mode & 0111) ? modes.program : modes.file) != 0) return errno_status(errno);
  }
  return {};
}

}  // namespace

bool valid_skill_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

Result<std::vector<SkillFile>> skill_validate(const skillfs::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return fail(kInvalidSkill);
  if (S_ISLNK(st.st_mode)) return fail(kSymlink);
  if (!S_ISDIR(st.st_mode)) return fail(kInvalidSkill);
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return errno == ELOOP ? fail(kSymlink) : errno_status(errno);
  return validate_tree(fd.get(), folder);
}

Result<std::vector<SkillFile>> skill_validate_at(int parent_fd, const std::string& name, const skillfs::path& base) {
  struct stat st {};
  if (::fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(kInvalidSkill);
  if (S_ISLNK(st.st_mode)) return fail(kSymlink);
  if (!S_ISDIR(st.st_mode)) return fail(kInvalidSkill);
  auto fd = fs::open_folder_beneath(parent_fd, name, false);
  if (!fd) return fd.error() == ELOOP ? fail(kSymlink) : errno_status(fd.error());
  return validate_tree(fd->get(), base);
}

Result<std::string> read_skill_file(const SkillFile& file) {
  UniqueFd fd(::open(file.abs.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return errno == ELOOP ? fail(kSymlink) : fail(fs::errno_text(errno));
  return read_opened(std::move(fd), file.size);
}

Result<std::string> skill_hash(const std::vector<SkillFile>& files) { return hash_files(files, read_skill_file); }

Result<std::string> skill_hash_at(int folder_fd, const std::vector<SkillFile>& files) {
  return hash_files(files, [folder_fd](const SkillFile& file) -> Result<std::string> {
    auto fd = fs::open_beneath(folder_fd, file.rel, {O_RDONLY | O_NONBLOCK});
    if (!fd) return fd.error() == ELOOP ? fail(kSymlink) : fail(fs::errno_text(fd.error()));
    return read_opened(std::move(*fd), file.size);
  });
}

std::optional<FrontMatter> parse_front_matter(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  if (lines.empty() || text::trim_end(lines[0]) != "---") return std::nullopt;
  std::optional<std::string> name;
  std::string description;
  std::size_t i = 1;
  while (i < lines.size()) {
    std::string_view line = lines[i];
    if (text::trim_end(line) == "---") {
      if (!name) return std::nullopt;
      return FrontMatter{std::move(*name), std::move(description)};
    }
    ++i;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = line.substr(0, colon);
    if (key != "name" && key != "description") continue;
    std::string_view raw = text::trim(line.substr(colon + 1));
    std::string value;
    if (raw.starts_with('>') || raw.starts_with('|')) {
      // A folded or literal block: the indented and blank lines that follow, joined.
      while (i < lines.size()) {
        std::string_view next = lines[i];
        bool blank = text::trim(next).empty();
        if (!blank && !next.starts_with(' ') && !next.starts_with('\t')) break;
        if (!blank) {
          if (!value.empty()) value.push_back(' ');
          value += text::trim(next);
        }
        ++i;
      }
    } else {
      if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
        raw = raw.substr(1, raw.size() - 2);
      } else if (raw.size() >= 2 && raw.front() == '\'' && raw.back() == '\'') {
        raw = raw.substr(1, raw.size() - 2);
      }
      value = raw;
    }
    if (key == "name") name = std::move(value);
    else description = std::move(value);
  }
  return std::nullopt;
}

Result<SkillInfo> read_skill(const skillfs::path& folder, std::string_view label) {
  auto files = skill_validate(folder);
  if (!files) return std::unexpected(files.error());
  auto top = std::find_if(files->begin(), files->end(), [](const SkillFile& f) { return f.rel == "SKILL.md"; });
  if (top == files->end()) return fail(kInvalidSkill);
  auto bytes = read_skill_file(*top);
  if (!bytes) return std::unexpected(bytes.error());
  if (!text::is_valid_utf8(*bytes)) return fail(kInvalidSkill);
  auto front = parse_front_matter(*bytes);
  if (!front || !valid_skill_name(front->name)) return fail(kInvalidSkill);
  auto hash = skill_hash(*files);
  if (!hash) return std::unexpected(hash.error());
  return SkillInfo{front->name, rt::redact_secrets(front->description), text::lossy_utf8(folder.string()),
                   std::move(*hash), std::string(label)};
}

namespace {

Status replace_checked(const std::vector<SkillFile>& files, int root_fd, const std::string& name,
                       const CopyModes& modes) {
  const std::string tmp = ".tmp-" + uuid_v4();
  if (::mkdirat(root_fd, tmp.c_str(), 0777) != 0) return errno_status(errno);
  auto drop_tmp = [&] { fs::remove_tree_beneath(root_fd, tmp); };
  {
    auto tmp_fd = fs::open_folder_beneath(root_fd, tmp, false);
    if (!tmp_fd) {
      drop_tmp();
      return errno_status(tmp_fd.error());
    }
    if (modes.folder && ::fchmod(tmp_fd->get(), *modes.folder) != 0) {
      int err = errno;
      drop_tmp();
      return errno_status(err);
    }
    if (auto copied = copy_skill_files(files, tmp_fd->get(), modes); !copied) {
      drop_tmp();
      return copied;
    }
  }
  const std::string old = ".old-" + uuid_v4();
  struct stat st {};
  bool moved_old = false;
  if (::fstatat(root_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (::renameat(root_fd, name.c_str(), root_fd, old.c_str()) != 0) {
      int err = errno;
      drop_tmp();
      return errno_status(err);
    }
    moved_old = true;
  }
  if (::renameat(root_fd, tmp.c_str(), root_fd, name.c_str()) != 0) {
    int err = errno;
    if (moved_old) ::renameat(root_fd, old.c_str(), root_fd, name.c_str());
    drop_tmp();
    return errno_status(err);
  }
  if (moved_old) fs::remove_tree_beneath(root_fd, old);
  return {};
}

}  // namespace

Status replace_skill_folder(const skillfs::path& source, const skillfs::path& root, const std::string& name) {
  auto files = skill_validate(source);
  if (!files) return std::unexpected(files.error());
  std::error_code ec;
  skillfs::create_directories(root, ec);
  if (ec) return fail(ec.message());
  UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd) return errno_status(errno);
  return replace_checked(*files, root_fd.get(), name, library_modes());
}

Status replace_skill_folder_at(const skillfs::path& source, int root_fd, const std::string& name) {
  auto files = skill_validate(source);
  if (!files) return std::unexpected(files.error());
  return replace_checked(*files, root_fd, name, project_modes());
}

Result<SkillInfo> install_skill_folder(const skillfs::path& data_dir, const skillfs::path& source) {
  auto info = read_skill(source, "library");
  if (!info) return info;
  const skillfs::path library = skill_library_dir(data_dir);
  if (auto replaced = replace_skill_folder(source, library, info->name); !replaced)
    return std::unexpected(replaced.error());
  return read_skill(library / info->name, "library");
}

skillfs::path skill_library_dir(const skillfs::path& data_dir) { return data_dir / "skills"; }
skillfs::path skill_cache_root(const skillfs::path& data_dir) { return data_dir / "cache" / "skills"; }
skillfs::path skill_cache_dir(const skillfs::path& data_dir, std::string_view source_id) {
  return skill_cache_root(data_dir) / std::string(source_id);
}

namespace {

constexpr record::Field<SkillInfo> skill_info_fields[] = {
    {"name", &SkillInfo::name}, {"description", &SkillInfo::description}, {"source", &SkillInfo::source},
    {"path", &SkillInfo::path}, {"hash", &SkillInfo::hash},
};

}  // namespace

void write_skill_info_json(const SkillInfo& info, std::string& out) {
  record::write_object<SkillInfo>(out, info, skill_info_fields);
}

std::string skill_list_json(const std::vector<SkillInfo>& skills) {
  std::string out = "[";
  for (std::size_t i = 0; i < skills.size(); ++i) {
    if (i) out.push_back(',');
    write_skill_info_json(skills[i], out);
  }
  out.push_back(']');
  return out;
}

Result<std::string> skill_info_reply(Result<SkillInfo> info) {
  if (!info) return std::unexpected(std::move(info.error()));
  std::string out;
  write_skill_info_json(*info, out);
  return out;
}

}  // namespace pellakin::memory
