#include "engine/src/sandbox/exec/mount_plan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <unordered_set>

namespace pellakin::sandbox_exec {

namespace {

// A child name that no rule names, standing for "anything else below this folder".
constexpr std::string_view kAnyChild = "\x01";

// The shared temporary folders: other users' and other programs' files, sockets and displays,
// and (/var/tmp) what the host's services keep across reboots.
constexpr std::string_view kSharedTemps[] = {"/tmp", "/var/tmp"};
// The displays' socket folders in the shared /tmp.
constexpr const char* kDisplaySocketFolders[] = {"/tmp/.X11-unix", "/tmp/.ICE-unix"};

struct Node {
  std::string path;  // canonical
  bool is_dir = false;
  bool is_socket = false;
  bool mount_point = false;
  bool read_only_fs = false;  // already read-only before the sandbox
  bool force_cover = false;
  bool named = false;  // by a rule or by the run, not only by the mount table
  bool held = false;   // lies above a protected name: kept in place
  bool read_only = false;  // a program's install the run is shown: never written through it
};

std::string join(const std::string& folder, std::string_view name) {
  return folder == "/" ? "/" + std::string(name) : folder + "/" + std::string(name);
}

std::string parent_of(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// The nearest path at or above `path` that exists (a link itself, unless `follow`), or "/";
// `below` is the missing one just under it, empty where `path` itself exists.
struct Nearest {
  std::string found, below;
};
Nearest nearest_existing(const FileView& files, std::string path, bool follow) {
  std::string below;
  while (path != "/" && !files.look(path, follow)) {
    below = path;
    path = parent_of(path);
  }
  return {std::move(path), std::move(below)};
}

std::size_t depth(const std::string& path) {
  return path == "/" ? 0 : static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
}

}  // namespace

// As realpath gives it, each name on the way asked of the file system once a view: the plan
// resolves every path the rules name, and realpath would read every folder above each of them
// again (hundreds of system calls a start). A name is looked at (lstat) once, and read as a link
// only where it is one; a missing name answers for every path below it.
std::optional<FileView::Kind> HostFiles::look(const std::string& path, bool follow) const {
  if (path.empty() || path.front() != '/') return ask(path, follow);
  const auto slash = path.rfind('/');
  const std::string_view last = std::string_view(path).substr(slash + 1);
  if (path == "/") return name_kind(path);
  // "." and ".." are the kernel's to take as it does at the end of a path; a trailing slash
  // follows a link.
  if (last.empty() || last == "." || last == "..") return ask(path, follow);
  if (follow) {
    auto real = canonical(path);
    return real ? name_kind(*real) : std::nullopt;
  }
  auto folder = canonical(slash == 0 ? std::string("/") : path.substr(0, slash));
  if (!folder) return std::nullopt;
  return name_kind(join(*folder, last));
}

namespace {

// Whether an absolute path is only names: no empty part, "." or "..".
bool plain_names(std::string_view path) {
  for (std::size_t at = 1; at <= path.size();) {
    const auto slash = std::min(path.find('/', at), path.size());
    const std::string_view name = path.substr(at, slash - at);
    if (name.empty() || name == "." || name == "..") return false;
    at = slash + 1;
  }
  return true;
}

}  // namespace

std::optional<std::string> HostFiles::canonical(const std::string& path) const {
  if (path.empty() || path.front() != '/') return real_path(path);
  if (auto known = canonical_.find(path); known != canonical_.end()) return known->second;
  int links = 0;
  // The rules name hundreds of paths below a few folders: a path of plain names is its last name
  // resolved in its folder's canonical form, each folder walked from the root once.
  const auto slash = path.rfind('/');
  if (slash == 0 || path == "/" || !plain_names(path))
    return canonical_.emplace(path, resolve("/", path, links)).first->second;
  std::optional<std::string> folder = canonical(path.substr(0, slash));
  std::optional<std::string> found;
  if (folder) found = resolve(std::move(*folder), std::string_view(path).substr(slash + 1), links);
  return canonical_.emplace(path, std::move(found)).first->second;
}

std::vector<std::string> HostFiles::entries(const std::string& folder) const {
  std::vector<std::string> out;
  DIR* d = ::opendir(folder.c_str());
  if (!d) return out;
  while (auto* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    out.emplace_back(name);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

bool HostFiles::on_read_only_fs(const std::string& path) const {
  struct statvfs vfs {};
  return ::statvfs(path.c_str(), &vfs) == 0 && (vfs.f_flag & ST_RDONLY) != 0;
}

std::string HostFiles::home() const {
  const char* value = std::getenv("HOME");
  if (!value || *value != '/') return {};
  return canonical(value).value_or("");
}

std::optional<FileView::Kind> HostFiles::ask(const std::string& path, bool follow) {
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), follow ? 0 : AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_MNT_ID, &sx) != 0)
    return std::nullopt;
  const mode_t type = sx.stx_mode & S_IFMT;
  return Kind{type == S_IFDIR, type == S_IFSOCK, type == S_IFLNK, (sx.stx_mask & STATX_MNT_ID) ? sx.stx_mnt_id : 0};
}

std::optional<std::string> HostFiles::real_path(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return std::nullopt;
  std::string out(real);
  std::free(real);
  return out;
}

std::optional<FileView::Kind> HostFiles::name_kind(const std::string& name) const {
  if (auto known = kinds_.find(name); known != kinds_.end()) return known->second;
  return kinds_.emplace(name, ask(name, false)).first->second;
}

// `path` resolved name by name from the canonical folder `at` (the root for an absolute path),
// the links met on the way counted as realpath counts them. A name below a file is refused by its
// look, as by realpath's.
std::optional<std::string> HostFiles::resolve(std::string at, std::string_view path, int& links) const {
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view name = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      at = parent_of(at);
      continue;
    }
    std::string next = join(at, name);
    if (auto known = resolved_.find(next); known != resolved_.end()) {
      at = known->second;
      continue;
    }
    const auto kind = name_kind(next);
    if (!kind) return std::nullopt;  // missing, below a file, or not to be looked at
    if (!kind->is_link) {
      resolved_.emplace(next, next);
      at = std::move(next);
      continue;
    }
    char target[PATH_MAX];
    const ssize_t n = ::readlink(next.c_str(), target, sizeof target);
    // A link too long, too deep, or replaced since it was looked at: realpath's answer.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target || ++links > 40) return real_path(join(next, path));
    const std::string_view link(target, static_cast<std::size_t>(n));
    auto led = resolve("/", link.front() == '/' ? std::string(link) : join(at, link), links);
    if (!led) return std::nullopt;
    resolved_.emplace(next, *led);
    at = std::move(*led);
  }
  return at;
}

namespace {

// The existing paths a prefix can match: the entries of its folder whose names start with the
// rest of the text (everything below them matches too).
void expand_prefix(const FileView& files, const std::string& prefix, std::vector<std::string>& out) {
  auto slash = prefix.rfind('/');
  std::string folder = slash == 0 ? "/" : prefix.substr(0, slash);
  std::string stem = prefix.substr(slash + 1);
  if (stem.empty()) {
    out.push_back(folder);
    return;
  }
  for (const auto& name : files.entries(folder)) {
    if (name.starts_with(stem)) out.push_back(join(folder, name));
  }
}

void collect(const FileView& files, const Filter& f, std::vector<std::string>& out) {
  switch (f.kind) {
    case Filter::Kind::Subpath:
    case Filter::Kind::Literal:
      out.push_back(f.path);
      break;
    case Filter::Kind::Prefix:
      expand_prefix(files, f.path, out);
      break;
    case Filter::Kind::RequireAll:
      // The narrowing filters decide entry by entry, so the anchor's entries are nodes too.
      for (const auto& s : f.subs) {
        collect(files, s, out);
        if (s.kind == Filter::Kind::Subpath) {
          for (const auto& name : files.entries(s.path)) out.push_back(join(s.path, name));
        }
      }
      break;
    default:
      break;
  }
}

// The folders where the rules allow writing but deny it to some names by prefix ("~/." for
// every hidden entry of the home). A name that is missing cannot be refused as it is made, so
// such a folder is made read-only and each of its entries becomes a node of its own, bound back
// writable where the rules allow it. Links are left out: what one points to is governed where
// it lies. The folders come back canonical; they and their entries are added to `out`.
std::set<std::string> sealed_folders(const FileView& files, const Policy& policy, std::vector<std::string>& out) {
  std::set<std::string> sealed;
  for (const auto& r : policy.rules) {
    if (r.allow || !(r.ops & kWrite)) continue;
    for (const auto& f : r.filters) {
      if (f.kind != Filter::Kind::Prefix) continue;
      auto slash = f.path.rfind('/');
      std::string folder = slash == 0 ? "/" : f.path.substr(0, slash);
      std::string stem = f.path.substr(slash + 1);
      if (stem.empty() || !policy.decide(join(folder, kAnyChild)).write ||
          policy.decide(f.path + std::string(kAnyChild)).write)
        continue;
      auto real = files.canonical(folder);
      if (!real || !sealed.insert(*real).second) continue;
      out.push_back(folder);
      for (const auto& name : files.entries(folder)) {
        std::string entry = join(folder, name);
        if (auto kind = files.look(entry, false); kind && !kind->is_link) out.push_back(entry);
      }
    }
  }
  return sealed;
}

// The paths that the rules deny writing to by name (a literal or a subpath), whether they exist
// or not.
std::vector<std::string> write_denied_names(const Policy& policy) {
  std::vector<std::string> out;
  for (const auto& r : policy.rules) {
    if (r.allow || !(r.ops & kWrite)) continue;
    for (const auto& f : r.filters) {
      if (f.kind == Filter::Kind::Literal || f.kind == Filter::Kind::Subpath) out.push_back(f.path);
    }
  }
  return out;
}

// The folders the rules open for writing by their own name (a cache, a temporary folder, a root).
std::set<std::string> opened_folders(const Policy& policy) {
  std::set<std::string> opened;
  for (const auto& r : policy.rules) {
    if (!r.allow || !(r.ops & kWrite)) continue;
    for (const auto& f : r.filters)
      if (f.kind == Filter::Kind::Subpath) opened.insert(f.path);
  }
  return opened;
}

bool within(const std::string& path, const std::string& folder) {
  return path == folder || folder == "/" || (path.starts_with(folder) && path[folder.size()] == '/');
}

// Where the run's writes go: a folder's own layer, or the host below a folder the rules open by
// its own name inside it (a root in a layered home).
class LayerMap {
 public:
  LayerMap(std::map<std::string, std::string> layers, const std::set<std::string>& opened)
      : layers_(std::move(layers)), opened_(opened) {}
  const std::map<std::string, std::string>& layers() const { return layers_; }
  // Whether writes at `path` land in a layer: the nearest folder above it that has a layer or
  // that the rules open by its own name is a layer's.
  bool in_layer(const std::string& path) const {
    std::size_t best = 0;
    bool layered = false;
    for (const auto& [folder, layer] : layers_)
      if (within(path, folder) && folder.size() >= best) best = folder.size(), layered = true;
    for (const auto& folder : opened_)
      if (!layers_.contains(folder) && within(path, folder) && folder.size() > best) best = folder.size(), layered = false;
    return layered;
  }

 private:
  std::map<std::string, std::string> layers_;
  const std::set<std::string>& opened_;
};

// A protected name that is missing where the run may write could be made by the run, so the
// nearest folder that exists above it is sealed: read-only itself, its entries nodes of their
// own (bound back as the rules say). Each existing folder between a writable place and a
// protected name is held: bound onto itself, it cannot be moved aside for a folder of the run's
// own making. The sealed folders come back canonical; they and their entries are added to `out`,
// the folders above each name to `held`. In a layer neither is needed: what the run makes or
// moves there is its own, and no program outside reads it.
std::set<std::string> hold_protected_names(const FileView& files, const Policy& policy, const std::set<std::string>& opened,
                                           const LayerMap& layers, const std::set<std::string>& held_tops,
                                           std::vector<std::string>& out, std::vector<std::string>& held) {
  // A folder the rules open by its own name (a cache, a temporary folder, a root) is the run's to
  // make things in: a missing protected name there is left free, but the home keeps every one, in
  // its entries bound back at a held top too (~/mise with the home as the workspace).
  const std::string home = files.home();
  std::set<std::string> sealed;
  for (const auto& name : write_denied_names(policy)) {
    if (name == "/") continue;
    const std::string at = nearest_existing(files, name, false).found;
    if (layers.in_layer(at)) continue;
    if (at != name && policy.decide(join(at, kAnyChild)).write) {
      auto real = files.canonical(at);
      if (real && opened.contains(at) && home != *real && !held_tops.contains(parent_of(*real))) real.reset();
      if (real && sealed.insert(*real).second) {
        out.push_back(at);
        for (const auto& entry : files.entries(at)) {
          std::string path = join(at, entry);
          if (auto kind = files.look(path, false); kind && !kind->is_link) out.push_back(path);
        }
      }
    }
    for (std::string q = at; q != "/" && !layers.in_layer(q); q = parent_of(q)) held.push_back(q);
  }
  return sealed;
}

struct State {
  bool covered = false;
  bool writable = true;
  bool private_temp = false;  // inside the program's own /tmp, where only named paths come back
  bool layered = false;       // a layer's: the host's paths shown here are bound from the host
};

}  // namespace

// Only the names made are asked again: every other name found missing is still missing to this
// view (the host making one meanwhile is a race a second look would only narrow), and each path
// not found is worked out again from what the view kept.
void HostFiles::forget_missing(const std::vector<std::string>& made) {
  // A made name is kept under its own name in its folder's real form, and, were it a link, under
  // what it leads to.
  std::vector<std::string> places;
  for (const auto& path : made) {
    if (path.empty() || path.front() != '/' || path == "/") continue;
    if (auto folder = real_path(parent_of(path))) places.push_back(join(*folder, path.substr(path.rfind('/') + 1)));
    if (auto real = real_path(path)) places.push_back(std::move(*real));
  }
  std::erase_if(kinds_, [&](const auto& entry) {
    return !entry.second && std::any_of(places.begin(), places.end(), [&](const std::string& p) { return within(entry.first, p); });
  });
  std::erase_if(canonical_, [](const auto& entry) { return !entry.second; });
}

std::vector<MountEntry> read_mountinfo(const std::string& text) {
  std::vector<MountEntry> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, dev, root, mount_point, options;
    if (!(fields >> id >> parent >> dev >> root >> mount_point >> options)) continue;
    // The optional fields, up to the separator; then the type, the source and the file system's
    // own options.
    std::string field, fs_type, source, fs_options;
    while (fields >> field && field != "-") {
    }
    fields >> fs_type >> source >> fs_options;
    // Octal escapes (\040 for a space) stand for the characters the field cannot hold.
    std::string decoded;
    for (std::size_t i = 0; i < mount_point.size(); ++i) {
      if (mount_point[i] == '\\' && i + 3 < mount_point.size()) {
        int v = 0;
        bool ok = true;
        for (int k = 1; k <= 3; ++k) {
          char c = mount_point[i + k];
          if (c < '0' || c > '7') ok = false;
          v = v * 8 + (c - '0');
        }
        if (ok) {
          decoded.push_back(static_cast<char>(v));
          i += 3;
          continue;
        }
      }
      decoded.push_back(mount_point[i]);
    }
    auto read_only = [](const std::string& o) { return o == "ro" || o.starts_with("ro,"); };
    out.push_back({decoded, read_only(options), std::strtoull(id.c_str(), nullptr, 10), read_only(fs_options)});
  }
  return out;
}

namespace {

std::string canonical_form(const FileView& files, const std::string& path) {
  if (path.empty() || path.front() != '/') return path;
  std::string at = path, rest;
  while (true) {
    if (auto real = files.canonical(at)) return rest.empty() ? *real : (*real == "/" ? rest : *real + rest);
    if (at == "/") return path;
    auto slash = at.rfind('/');
    rest = at.substr(slash) + rest;
    at = slash == 0 ? "/" : at.substr(0, slash);
  }
}

void canonicalize_filter(const FileView& files, Filter& f) {
  switch (f.kind) {
    case Filter::Kind::Subpath:
    case Filter::Kind::Literal:
      f.path = canonical_form(files, f.path);
      break;
    case Filter::Kind::Prefix: {
      auto slash = f.path.rfind('/');
      std::string folder = canonical_form(files, slash == 0 ? "/" : f.path.substr(0, slash));
      f.path = (folder == "/" ? "" : folder) + f.path.substr(slash);
      break;
    }
    default:
      break;
  }
  for (auto& sub : f.subs) canonicalize_filter(files, sub);
}

}  // namespace

Policy with_canonical_paths(Policy out, const FileView& files) {
  for (auto* rules : {&out.rules, &out.connect_rules})
    for (auto& rule : *rules)
      for (auto& f : rule.filters) canonicalize_filter(files, f);
  for (auto& program : out.exec_denied) program = canonical_form(files, program);
  out.index_paths();
  return out;
}

namespace {

// The names the rules hide by name (file-read*): the secrets, not the history and data folders
// (file-read-data), whose names the run's own program writes. Each with whether it names a file
// alone (a literal).
using HiddenNames = std::vector<std::pair<std::string, bool>>;
HiddenNames hidden_names(const Policy& policy) {
  HiddenNames out;
  for (const auto& r : policy.rules) {
    if (r.allow || !(r.ops & kReadAll)) continue;
    for (const auto& f : r.filters)
      if (f.kind == Filter::Kind::Subpath || f.kind == Filter::Kind::Literal)
        out.emplace_back(f.path, f.kind == Filter::Kind::Literal);
  }
  return out;
}

// The region `path` lies in: its own, or the nearest folder above it that has one.
std::optional<State> region_at(const std::map<std::string, State>& regions, const std::string& path) {
  for (std::string q = path;; q = parent_of(q)) {
    if (auto it = regions.find(q); it != regions.end()) return it->second;
    if (q == "/") return std::nullopt;
  }
}

// A layer shows the host's folder as it is now, a file the host makes later too: every secret's
// name the rules hide that is missing in a layer's place gets a stand-in of the layer's at the
// start, and so does the draft of a hidden file (git's credential store writes the whole new
// file as "<name>.lock" before it renames it over the name).
void plan_stand_ins(MountPlan& plan, const Policy& policy, const HiddenNames& names, const FileView& files,
                    const std::map<std::string, State>& regions) {
  // The secrets' rules (file-read*, the name itself unseen), not the history and data folders'
  // (file-read-data), whose names the run's own program writes. Where the host lacks the folders
  // the name would be in too (a home with no ~/.config yet), they are made in the layer with it:
  // the host's made later would show through them, `gh auth login`'s first token with them.
  std::set<std::string> hidden, drafts, partly, folders;
  for (const auto& [path, file] : names) {
    hidden.insert(path);
    if (file && path != "/") drafts.insert(path + ".lock");
    if (!file) folders.insert(path);
  }
  // A folder the rules hide but for some names (~/.ssh but its configuration, known hosts and
  // public keys): where the host lacks it, nothing of it is there to show, and what the host
  // makes in it later (a first key) is hidden.
  for (const auto& r : policy.rules) {
    if (r.allow || !(r.ops & kReadAll)) continue;
    for (const auto& f : r.filters)
      if (f.kind == Filter::Kind::RequireAll && !f.subs.empty() && f.subs.front().kind == Filter::Kind::Subpath &&
          !policy.decide(join(f.subs.front().path, kAnyChild)).read)
        partly.insert(f.subs.front().path);
  }
  hidden.insert(drafts.begin(), drafts.end());
  hidden.insert(partly.begin(), partly.end());
  for (const auto& path : hidden)
    if (!policy.decide(path).read || drafts.contains(path) || partly.contains(path)) plan.stand_in_names.push_back(path);
  // macOS's own folder, which nothing here keeps a store in: none of its names is made.
  const std::string mac_only = files.home().empty() ? std::string() : join(files.home(), "Library");
  std::string last;
  for (const auto& path : hidden) {
    if (!last.empty() && path.starts_with(last) && path[last.size()] == '/') continue;
    if (files.look(path, false)) continue;
    const auto [folder, missing] = nearest_existing(files, parent_of(path), true);
    // A file in the way (not a folder) holds nothing below it.
    const auto nearest = files.look(folder, true);
    if (!nearest || !nearest->is_dir || (!missing.empty() && missing == mac_only)) continue;
    if (policy.decide(path).read && !drafts.contains(path) && !partly.contains(path)) continue;
    const auto around = region_at(regions, folder);
    if (!around || !around->layered || around->covered || around->private_temp) continue;
    // A folder's name gets a folder: the host's own, made there later, is then covered as a
    // folder at the next start, with the names it shows below the cover. One hidden whole where
    // the run may write gets a folder of the run's own (kubectl's ~/.kube/cache, gh's first
    // ~/.config/gh), which shows nothing of the host's: only its own name is held.
    const bool is_folder = folders.contains(path) || partly.contains(path);
    const bool own = folders.contains(path) && !partly.contains(path) && policy.decide(join(path, kAnyChild)).write;
    plan.actions.push_back({MountAction::Kind::StandIn, path, own, is_folder});
    own ? plan.held.keep_name_in_place(path) : plan.held.keep_in_place(path);
    last = path;
  }
}

// Outside a layer a missing secret's name gets no stand-in (it would be the user's own file): the
// folder it would come in, where neither it nor a folder above it is the run's to add to, is shut
// instead, so that what the host makes there later stays unseen. A covered folder is no run's to
// add to either, and a folder of the host's shown inside one (a service run's ~/.config/git) shows
// what the host makes there.
void plan_shut_folders(MountPlan& plan, const Policy& policy, const HiddenNames& names, const FileView& files,
                       const std::map<std::string, State>& regions) {
  std::set<std::string> shut;
  for (const auto& [path, file] : names) {
    if (path.empty() || path == "/" || policy.decide(path).read) continue;
    // A hidden file that is there is covered on the host's own file, and the cover goes with
    // it once the host writes it anew (git's credential store renames a new one over it): the
    // folder is shut for it too, which keeps the new file unseen.
    if (files.look(path, false) && !file) continue;
    const std::string folder = nearest_existing(files, parent_of(path), true).found;
    bool closed = true;
    for (std::string q = folder; closed; q = parent_of(q)) {
      auto around = region_at(regions, q);
      closed = around && !around->writable && !around->layered && !around->private_temp;
      if (q == "/") break;
    }
    if (closed) {
      shut.insert(folder);
      continue;
    }
    // Where the run may add to the folder or to one above it (an existing ~/.m2 in a home that
    // is the workspace, a home inside the workspace or under /tmp), a missing hidden name is
    // held, so nothing there is the run's, and the first process hides what the host makes at
    // it or below it (a first ~/.netrc, `gh auth login`'s ~/.config/gh).
    if (files.look(path, false)) continue;
    // On the host's own file system: the nearest region is a host's folder (a home bound back
    // into the private /tmp is one), not a layer, a cover or the run's own temporary folder.
    const auto nearest = region_at(regions, folder);
    if (!nearest || nearest->layered || nearest->private_temp || nearest->covered) continue;
    plan.hidden_once_made.push_back(path);
    plan.held.mark(path, true);
  }
  plan.shut_folders.assign(shut.begin(), shut.end());
}

// A name the rules let no one make (file-write-create alone) where the run may write, outside a
// layer (operation state in another checkout's git folder, which git writes beside files it must
// go on writing; a search path's folder in a root): held by name, so the first process refuses to
// make it (a mount could hold a missing name only by holding its folder), and kept in place, so
// that no folder above it is moved or made a link with the name made below it. What the host makes
// there meanwhile is held too.
void plan_names_made_by_none(MountPlan& plan, const Policy& policy, const FileView& files,
                             const std::map<std::string, State>& regions) {
  for (const auto& r : policy.rules) {
    // Only a rule against making names alone: one that pins what is there too (the broad
    // profile's folders) leaves a missing name to the mounts.
    if (r.allow || !(r.ops & kCreate) || (r.ops & kUnlink)) continue;
    for (const auto& f : r.filters) {
      // One there now was made by someone else since the profile was made: the user's too.
      if (f.kind != Filter::Kind::Literal || f.path == "/") continue;
      const std::string folder = nearest_existing(files, parent_of(f.path), true).found;
      const auto around = region_at(regions, folder);
      if (!around || !around->writable || around->layered || around->covered || around->private_temp) continue;
      const auto real = files.canonical(folder);
      if (!real) continue;
      plan.held.keep_in_place(*real == "/" ? f.path : *real + f.path.substr(folder.size()));
    }
  }
}

// The file tree's walls: every node's decision as mounts, the private /tmp and /var/tmp among them.
void plan_tree(MountPlan& plan, const Policy& policy, const PlanInput& input, const FileView& files) {
  const auto& mounts = input.mounts;
  const auto& needed = input.needed;
  const auto& read_only = input.read_only;
  std::vector<std::string> anchors{"/"};
  for (auto temp : kSharedTemps) anchors.emplace_back(temp);
  const std::size_t fixed = anchors.size();
  // Named: one inside /tmp is its own folder there, not left out of the private /tmp.
  anchors.insert(anchors.end(), input.own_temps.begin(), input.own_temps.end());
  // The engine's step keeps the displays' sockets a signing program's prompt reaches.
  if (input.engine_step)
    for (const char* folder : kDisplaySocketFolders) anchors.emplace_back(folder);
  for (const auto& r : policy.rules) {
    for (const auto& f : r.filters) collect(files, f, anchors);
  }
  for (const auto& r : policy.connect_rules) {
    for (const auto& f : r.filters) collect(files, f, anchors);
  }
  anchors.insert(anchors.end(), needed.begin(), needed.end());
  const std::set<std::string> opened = opened_folders(policy);
  std::map<std::string, std::string> layer_folders;
  std::set<std::string> held_tops;
  for (const auto& l : input.layers) {
    if (auto real = files.canonical(l.folder)) {
      layer_folders[*real] = l.layer;
      anchors.push_back(*real);
      if (!l.held_top) continue;
      // Each entry of a held top is a node: bound in again as the rules say.
      held_tops.insert(*real);
      for (const auto& entry : files.entries(*real)) {
        std::string path = join(*real, entry);
        if (auto kind = files.look(path, false); kind && !kind->is_link) anchors.push_back(std::move(path));
      }
    }
  }
  const LayerMap layers(std::move(layer_folders), opened);
  std::set<std::string> sealed = sealed_folders(files, policy, anchors);
  std::vector<std::string> held;
  sealed.merge(hold_protected_names(files, policy, opened, layers, held_tops, anchors, held));
  anchors.insert(anchors.end(), read_only.begin(), read_only.end());
  const std::unordered_set<std::string> named(anchors.begin() + static_cast<std::ptrdiff_t>(fixed), anchors.end());
  const std::unordered_set<std::string> kept_read_only(read_only.begin(), read_only.end());
  // Held, not named: a folder above a name under the private /tmp stays out of it.
  const std::unordered_set<std::string> held_paths(held.begin(), held.end());
  anchors.insert(anchors.end(), held.begin(), held.end());
  std::unordered_set<std::string> mount_points;
  // What the file system holding a path says of writing it (statfs's read-only flag): the mount's
  // own flag or its file system's.
  std::map<std::uint64_t, bool> read_only_mounts;
  for (const auto& m : mounts) {
    anchors.push_back(m.mount_point);
    mount_points.insert(m.mount_point);
    if (m.id) read_only_mounts[m.id] = m.read_only || m.fs_read_only;
  }
  std::unordered_set<std::string> exec_denied(policy.exec_denied.begin(), policy.exec_denied.end());
  for (const auto& p : policy.exec_denied) anchors.push_back(p);

  std::map<std::string, Node> nodes;
  // The same path comes from many rules and mounts; what it holds is looked at once.
  std::unordered_set<std::string> looked_at;
  for (const auto& a : anchors) {
    if (!looked_at.insert(a).second) continue;
    auto kind = files.look(a, true);
    if (!kind) continue;  // a rule for a missing path has nothing to hold
    auto real = files.canonical(a);
    if (!real) continue;
    const std::string& canonical = *real;
    const bool fresh = !nodes.contains(canonical);
    Node& n = nodes[canonical];
    n.path = canonical;
    n.is_dir = kind->is_dir;
    n.is_socket = kind->is_socket;
    n.mount_point = n.mount_point || mount_points.contains(canonical);
    n.force_cover = n.force_cover || (exec_denied.contains(a) && !n.is_dir);
    n.named = n.named || named.contains(a);
    n.held = n.held || held_paths.contains(a);
    n.read_only = n.read_only || kept_read_only.contains(a);
    if (fresh) {
      auto on = kind->mount_id ? read_only_mounts.find(kind->mount_id) : read_only_mounts.end();
      n.read_only_fs = on != read_only_mounts.end() ? on->second : files.on_read_only_fs(canonical);
    }
  }

  std::vector<const Node*> order;
  for (const auto& [path, n] : nodes) order.push_back(&n);
  std::stable_sort(order.begin(), order.end(),
                   [](const Node* a, const Node* b) { return depth(a->path) < depth(b->path); });

  // The rules name canonical paths (with_canonical_paths): a node is decided at its real place,
  // whatever name led to it.
  auto decide_all = [&](const Node& n, bool below) { return policy.decide(below ? join(n.path, kAnyChild) : n.path); };

  std::set<std::string> shared_temps;
  for (auto temp : kSharedTemps) {
    if (auto real = files.canonical(std::string(temp))) shared_temps.insert(*real);
  }
  for (const auto& temp : input.own_temps) {
    if (auto real = files.canonical(temp); real && *real != "/") shared_temps.insert(*real);
  }

  const std::string home = files.home();
  const auto hidden = hidden_names(policy);
  auto holds_hidden_names = [&](const std::string& folder) {
    return std::any_of(hidden.begin(), hidden.end(), [&](const auto& h) {
      return h.first.size() > folder.size() && h.first[folder.size()] == '/' && h.first.starts_with(folder);
    });
  };

  std::map<std::string, State> regions;
  // A read-only mount inside a writable place is a hold; a writable one inside a hold leaves its
  // place to the mounts again.
  auto mark = [&](const std::string& path, bool writable, const State& around) {
    if (writable != around.writable) plan.held.mark(path, !writable);
  };
  for (const Node* np : order) {
    const Node& n = *np;
    Decision self = decide_all(n, false);
    Decision below = n.is_dir ? decide_all(n, true) : self;
    if (n.path == "/") {
      State root{false, below.write};
      if (!below.write) plan.actions.push_back({MountAction::Kind::ReadOnlyEverywhere, "/", false, true});
      regions["/"] = root;
      continue;
    }
    const State around = region_at(regions, parent_of(n.path)).value_or(State{});
    // What only the mount table names under the private /tmp stays out of it.
    if (around.private_temp && !n.named) continue;
    if (shared_temps.contains(n.path) && n.is_dir) {
      // Empty whatever the rules say of reading it; writable where they allow writing below it,
      // and always for the engine's step, whose rules name only what its command writes.
      const bool temp_writable = below.write || input.engine_step;
      plan.actions.push_back({MountAction::Kind::PrivateDir, n.path, temp_writable, true});
      mark(n.path, temp_writable, around);
      regions[n.path] = State{true, temp_writable, true};
      continue;
    }
    // Connecting to a socket is no file access; the profiles govern it as network use. A socket
    // a rule names (the engine's own) stays reachable inside a folder whose reading is denied,
    // unless a connection rule denies it: then it is covered, or left out of the covered folder.
    if (n.is_socket) {
      bool reachable = policy.may_connect(n.path);
      if (reachable && (around.covered || around.layered))
        plan.actions.push_back({MountAction::Kind::Expose, n.path, true, false});
      if (!reachable && !around.covered) plan.actions.push_back({MountAction::Kind::CoverFile, n.path, false, false});
      continue;
    }

    bool visible = self.read && below.read && !n.force_cover;
    bool writable = (n.is_dir ? below.write && !sealed.contains(n.path) : self.write) && !n.read_only_fs && !n.read_only;
    if (!visible) {
      if (!around.covered) {
        MountAction cover{n.is_dir ? MountAction::Kind::CoverDir : MountAction::Kind::CoverFile, n.path, false, n.is_dir};
        cover.secret = !self.named;
        plan.actions.push_back(std::move(cover));
        mark(n.path, false, around);
        // Where the rules let the run write beside it, or beside its held folder (a root, the
        // home as the workspace, its top sealed or not; ~/.ssh's keys, ~/.config/git's
        // credentials there) the host's tools write such a file anew, and the kernel takes the
        // cover away with the old file. A layer's file is the layer's, whatever the host does to
        // its own; a folder's cover hides what the host puts in it. At a held top (the home as the
        // workspace, ~/.npmrc) the file stays hidden so too: the first process then refuses a
        // write as the walls' own, which the chat tells, where the cover alone answers EACCES.
        const std::string folder = parent_of(n.path);
        if (!n.is_dir && !self.read && (!around.layered || held_tops.contains(folder)) && !around.private_temp &&
            (policy.decide(join(folder, kAnyChild)).write || policy.decide(join(parent_of(folder), kAnyChild)).write))
          plan.hidden_files.push_back(n.path);
      }
      if (n.is_dir) regions[n.path] = State{true, false, around.private_temp};
      continue;
    }
    if (auto layer = layers.layers().find(n.path);
        layer != layers.layers().end() && n.is_dir && writable) {
      MountAction a{MountAction::Kind::OwnLayer, n.path, true, true, "", layer->second};
      // Without an overlay the home stays the user's to read: an empty one of its own would
      // hide every tool the run needs.
      a.read_only_fallback = n.path == home;
      plan.actions.push_back(std::move(a));
      mark(n.path, true, around);
      const bool held_top = held_tops.contains(n.path);
      // A held top: the layer itself read-only, its entries bound in again below.
      if (held_top) plan.actions.push_back({MountAction::Kind::SetState, n.path, false, true});
      regions[n.path] = State{false, !held_top, false, true};
      continue;
    }
    if (around.layered) {
      // In a layer the run writes only its own copy; what it must reach on the host (a root, a
      // mount, a protected name, a program's install) is bound from the host's path, held open
      // before the layer covers it.
      const bool host_writable = writable && opened.contains(n.path);
      const bool from_host = !writable || n.mount_point || host_writable;
      // But a protected folder that holds hidden names (~/.ssh's keys, ~/.config/git's
      // credentials) stays the layer's view, held by name: a cover on the host's own file goes
      // with it once the host renames a new one over it, and its drafts (".lock") would be seen
      // beside it. The layer's names keep their covers, and get stand-ins.
      if (!writable && n.is_dir && !n.mount_point && !n.read_only_fs && holds_hidden_names(n.path)) {
        plan.held.mark(n.path, true);
        regions[n.path] = around;
        continue;
      }
      if (!from_host) {
        // At a held top, the layer's entry is bound onto itself, writable in the layer.
        if (writable && !around.writable) {
          MountAction entry{MountAction::Kind::Rebind, n.path, true, n.is_dir};
          entry.layer_entry = true;
          plan.actions.push_back(std::move(entry));
          if (n.is_dir) regions[n.path] = State{false, true, false, true};
          continue;
        }
        if (n.is_dir) regions[n.path] = around;
        continue;
      }
      plan.actions.push_back({MountAction::Kind::Expose, n.path, host_writable, n.is_dir});
      mark(n.path, host_writable, around);
      if (n.is_dir) regions[n.path] = State{false, host_writable};
      continue;
    }
    if (around.covered) {
      plan.actions.push_back({MountAction::Kind::Expose, n.path, writable, n.is_dir});
      mark(n.path, writable, around);
    } else if (n.mount_point) {
      plan.actions.push_back({MountAction::Kind::SetState, n.path, writable, n.is_dir});
      mark(n.path, writable, around);
    } else if (writable != around.writable || self.pinned || (n.held && around.writable) ||
               (n.is_dir && self.write != below.write)) {
      plan.actions.push_back({MountAction::Kind::Rebind, n.path, writable, n.is_dir});
      mark(n.path, writable, around);
    }
    if (n.is_dir) regions[n.path] = State{false, writable};
  }
  plan_stand_ins(plan, policy, hidden, files, regions);
  plan_shut_folders(plan, policy, hidden, files, regions);
  plan_names_made_by_none(plan, policy, files, regions);
}

// The user's buses and displays: every socket of its runtime folder (the session bus, keyring and
// ssh agents, sound, displays) but the ssh agent's, other sessions' displays (keystrokes and
// screens of whoever sits there), and the system bus unless the profile asks for it by name.
// Other users' runtime folders are closed to a program without capabilities.
void plan_bus_covers(MountPlan& plan, const Policy& policy, const PlanInput& input) {
  using enum MountAction::Kind;
  plan.actions.push_back({CoverSockets, "/run/user/" + std::to_string(input.uid), false, true, input.ssh_agent});
  for (const char* folder : kDisplaySocketFolders) plan.actions.push_back({CoverSocketFolder, folder});
  for (const char* path : {"/run/dbus/system_bus_socket", "/var/run/dbus/system_bus_socket"}) {
    if (!policy.named_reachable(path)) plan.actions.push_back({CoverSocket, path});
  }
}

}  // namespace

MountPlan plan_mounts(const Policy& policy, const PlanInput& input, const FileView& files) {
  using enum MountAction::Kind;
  MountPlan plan;
  plan_tree(plan, policy, input, files);
  plan.actions.push_back({SealCovers, "/"});
  // The program's own copies and its own /dev are left to their mounts.
  for (const auto& path : input.own_copies) {
    plan.actions.push_back({OwnCopy, path, true});
    plan.held.mark(files.canonical(path).value_or(path), false);
  }
  // The kernel's device, cgroup and kernel settings that their modes let root write.
  plan.actions.push_back({ReadOnlyEverywhere, "/sys", false, true});
  plan.actions.push_back({OwnDev, "/dev", false, true});
  plan.held.mark("/dev", false);
  if (!input.engine_step) plan_bus_covers(plan, policy, input);
  return plan;
}

}  // namespace pellakin::sandbox_exec
