#include "engine/src/serve/host_action.hpp"

#include <cstdio>

#include "base/fs/files.hpp"
#include "engine/src/core/data_folder.hpp"
#include "engine/src/db/open.hpp"
#include "engine/src/remote/host_command.hpp"

namespace pellakin::serve {
namespace {

void print_error(const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); }

// Takes "--data-dir PATH" (or "--data-dir=PATH") out of the arguments.
Result<std::optional<std::string>> take_data_dir(std::vector<std::string>& args) {
  std::optional<std::string> dir;
  std::vector<std::string> rest;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--data-dir") {
      if (i + 1 >= args.size()) return fail("--data-dir needs a value");
      dir = args[++i];
    } else if (args[i].starts_with("--data-dir=")) {
      dir = args[i].substr(11);
    } else {
      rest.push_back(args[i]);
    }
  }
  args = std::move(rest);
  return dir;
}

}  // namespace

int serve_host_action(const std::string& action, const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  auto dir_arg = take_data_dir(args);
  if (!dir_arg) {
    print_error("error: " + dir_arg.error());
    return 2;
  }
  auto data_dir = *dir_arg ? std::optional<std::filesystem::path>(**dir_arg) : core::default_data_dir();
  if (!data_dir) {
    print_error("error: no data folder: pass --data-dir or set HOME");
    return 1;
  }
  if (auto made = fs::create_dirs(*data_dir, 0700); !made) {
    print_error(fmt::format("error: could not create {}: {}", data_dir->string(), made.error()));
    return 1;
  }
  auto db = db::open_database(*data_dir / "pellakin.sqlite3");
  if (!db) {
    print_error("error: " + db.error().message);
    return 1;
  }
  auto out = remote::remote_host_command(*db, action, args);
  if (!out) {
    if (out.error() == remote::remote_usage_text) {
      print_error(out.error());
      return 2;
    }
    print_error("error: " + out.error());
    return 1;
  }
  std::printf("%s\n", out->c_str());
  return 0;
}

}  // namespace pellakin::serve
