// pk-open: opens an app or a web address for computer use.
//   pk-open -a NAME   starts the desktop entry whose Name (any letter case) or id is NAME; its
//                     Exec line is split by the desktop-entry rules and run without a shell.
//   pk-open URL       hands the address, as written, to xdg-open (one beside pk-open first).
// Exit status 0 once started; 1 with a line on standard error otherwise.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

struct DesktopEntry {
  std::string id, name, exec;
  bool hidden = false;
  bool application = true;
};

std::string lower_ascii(std::string s) {
  for (auto& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::optional<DesktopEntry> read_entry(const std::string& path, std::string id) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  DesktopEntry entry;
  entry.id = std::move(id);
  bool in_main = false;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      in_main = line == "[Desktop Entry]";
      continue;
    }
    if (!in_main) continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    while (!value.empty() && value.front() == ' ') value.erase(value.begin());
    if (key == "Name") entry.name = value;
    else if (key == "Exec") entry.exec = value;
    else if (key == "Hidden") entry.hidden = value == "true";
    else if (key == "Type") entry.application = value == "Application";
  }
  return entry;
}

// Desktop entries of one applications folder and its subfolders; ids join the folders with "-".
void scan(const std::string& dir, const std::string& prefix, std::vector<DesktopEntry>& out, int depth) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = dir + "/" + name;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode) && depth < 4) {
      scan(path, prefix + name + "-", out, depth + 1);
    } else if (S_ISREG(st.st_mode) && name.size() > 8 && name.ends_with(".desktop")) {
      if (auto entry = read_entry(path, prefix + name.substr(0, name.size() - 8))) out.push_back(std::move(*entry));
    }
  }
  ::closedir(d);
}

std::vector<std::string> data_dirs() {
  std::vector<std::string> dirs;
  const char* data_home = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  if (data_home && *data_home) dirs.emplace_back(data_home);
  else if (home && *home) dirs.push_back(std::string(home) + "/.local/share");
  const char* list = std::getenv("XDG_DATA_DIRS");
  std::string all = list && *list ? list : "/usr/local/share:/usr/share";
  for (std::size_t start = 0; start <= all.size();) {
    std::size_t end = all.find(':', start);
    if (end == std::string::npos) end = all.size();
    if (end > start) dirs.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return dirs;
}

// The general escapes of a desktop-entry string value.
std::string unescape_value(const std::string& value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      char n = value[++i];
      out += n == 's' ? ' ' : n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n;
      if (n != 's' && n != 'n' && n != 't' && n != 'r' && n != '\\') out.insert(out.size() - 1, 1, '\\');
    } else {
      out += value[i];
    }
  }
  return out;
}

// Splits an Exec line: words apart at spaces, double quotes group (with \" \` \$ \\ inside),
// field codes dropped and "%%" kept as "%". Empty when the line is malformed.
std::vector<std::string> split_exec(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false, quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quoted) {
      if (c == '\\' && i + 1 < line.size() && std::strchr("\"`$\\", line[i + 1])) {
        word += line[++i];
      } else if (c == '"') {
        quoted = false;
      } else {
        word += c;
      }
      continue;
    }
    if (c == '"') {
      quoted = in_word = true;
    } else if (c == ' ' || c == '\t') {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
    } else if (c == '%' && i + 1 < line.size()) {
      char code = line[++i];
      if (code == '%') word += '%';
      in_word = true;  // a field code alone leaves an empty word, dropped below
    } else {
      word += c;
      in_word = true;
    }
  }
  if (quoted) return {};
  if (in_word) words.push_back(word);
  std::erase_if(words, [](const std::string& w) { return w.empty(); });
  return words;
}

std::optional<std::string> find_program(const std::string& program) {
  if (program.find('/') != std::string::npos) {
    return ::access(program.c_str(), X_OK) == 0 ? std::optional(program) : std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::string all = path && *path ? path : "/usr/bin:/bin";
  for (std::size_t start = 0; start <= all.size();) {
    std::size_t end = all.find(':', start);
    if (end == std::string::npos) end = all.size();
    std::string candidate = all.substr(start, end - start) + "/" + program;
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

void null_stdio() {
  int fd = ::open("/dev/null", O_RDWR);
  if (fd < 0) return;
  ::dup2(fd, 0);
  ::dup2(fd, 1);
  ::dup2(fd, 2);
  if (fd > 2) ::close(fd);
}

std::vector<char*> c_argv(std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (auto& a : argv) out.push_back(a.data());
  out.push_back(nullptr);
  return out;
}

// Starts the program apart from us (its own session, reparented to init) and returns at once.
bool start_detached(std::vector<std::string> argv) {
  pid_t first = ::fork();
  if (first < 0) return false;
  if (first == 0) {
    ::setsid();
    if (::fork() != 0) ::_exit(0);
    null_stdio();
    auto args = c_argv(argv);
    ::execv(argv[0].c_str(), args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(first, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int fail_with(const std::string& message) {
  std::fprintf(stderr, "pk-open: %s\n", message.c_str());
  return 1;
}

int open_app(const std::string& name) {
  std::vector<DesktopEntry> entries;
  for (const auto& dir : data_dirs()) scan(dir + "/applications", "", entries, 0);
  const std::string wanted = lower_ascii(name);
  for (const auto& entry : entries) {
    if (entry.hidden || !entry.application || entry.exec.empty()) continue;
    if (lower_ascii(entry.name) != wanted && lower_ascii(entry.id) != wanted) continue;
    auto argv = split_exec(unescape_value(entry.exec));
    if (argv.empty()) return fail_with("the Exec line of " + entry.id + " cannot be read");
    auto program = find_program(argv[0]);
    if (!program) return fail_with(argv[0] + " is not installed");
    argv[0] = *program;
    return start_detached(argv) ? 0 : fail_with("could not start " + argv[0]);
  }
  return fail_with("no installed app is called " + name);
}

int open_url(const std::string& url, const char* self) {
  std::string beside = std::string(self);
  beside = beside.substr(0, beside.rfind('/') + 1) + "xdg-open";
  auto opener = beside.find('/') != std::string::npos && ::access(beside.c_str(), X_OK) == 0 ? std::optional(beside)
                                                                                               : find_program("xdg-open");
  if (!opener) return fail_with("xdg-open is not installed");
  std::vector<std::string> argv{*opener, url};
  pid_t child = ::fork();
  if (child < 0) return fail_with("could not start xdg-open");
  if (child == 0) {
    auto args = c_argv(argv);
    ::execv(argv[0].c_str(), args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : fail_with("xdg-open failed");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "-a") return open_app(argv[2]);
  if (argc == 2 && argv[1][0] != '-') return open_url(argv[1], argv[0]);
  return fail_with("usage: pk-open -a NAME | pk-open URL");
}
